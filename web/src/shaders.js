// The GLSL of the points and of the pass that puts the picture on screen.
// Colours are chosen on the GPU from what each point carries, so that a switch
// of colour mode changes uniforms only and every drawn point follows it.
import { kBackground, kRampStops } from './records.js';

const glslVec3 = (c) => `vec3(${c.map((v) => (v / 255).toFixed(6)).join(', ')})`;

export const kModes = { rgb: 0, intensity: 1, height: 2, block: 3 };

export const pointVertexShader = /* glsl */ `
  attribute float intensity;
  attribute vec3 rgb;
  uniform int mode;            // 0 rgb, 1 intensity, 2 height, 3 block
  uniform bool hasColor, hasIntensity;
  uniform float rgbFactor;     // 65535 / the largest stored channel value's scale
  uniform vec2 intensityRange;
  uniform vec2 heightRange;    // the world's Z (the up axis) from low to high
  uniform vec3 blockColor;
  uniform float pointSize;
  uniform bool clipOn;
  uniform vec3 clipMin, clipMax;
  varying vec3 vColor;

  vec3 ramp(float t) {
    const vec3 stops[6] = vec3[6](${kRampStops.map(glslVec3).join(', ')});
    float scaled = clamp(t, 0.0, 1.0) * 5.0;
    int low = int(min(4.0, floor(scaled)));
    return mix(stops[low], stops[low + 1], scaled - float(low));
  }

  void main() {
    vec4 world = modelMatrix * vec4(position, 1.0);
    bool clipped = clipOn && (any(lessThan(world.xyz, clipMin)) || any(greaterThan(world.xyz, clipMax)));
    if (position.x > 1.0e38 || clipped) {
      gl_Position = vec4(2.0, 2.0, 2.0, 1.0);  // outside the view volume: not drawn
      return;
    }
    float heightSpan = max(heightRange.y - heightRange.x, 1e-9);
    int chosen = mode;
    if ((chosen == 0 && !hasColor) || (chosen == 1 && !hasIntensity)) chosen = 2;
    if (chosen == 0) vColor = min(rgb * rgbFactor, vec3(1.0));
    else if (chosen == 1) vColor = ramp((intensity - intensityRange.x) / max(intensityRange.y - intensityRange.x, 1e-30));
    else if (chosen == 3) vColor = blockColor;
    else vColor = ramp(heightRange.y > heightRange.x ? (world.z - heightRange.x) / heightSpan : 0.5);
    gl_Position = projectionMatrix * modelViewMatrix * vec4(position, 1.0);
    gl_PointSize = pointSize;
  }
`;

export const pointFragmentShader = /* glsl */ `
  varying vec3 vColor;
  void main() { gl_FragColor = vec4(vColor, 1.0); }
`;

export const screenVertexShader = /* glsl */ `
  varying vec2 vUv;
  void main() { vUv = uv; gl_Position = vec4(position.xy, 0.0, 1.0); }
`;

// Eye-dome lighting: a point darkens where its neighbours on screen lie nearer
// to the eye, in the logarithm of the distance, so that shapes read without
// colour. One pass over the picture and its depth.
export const screenFragmentShader = /* glsl */ `
  uniform sampler2D tColor;
  uniform sampler2D tDepth;
  uniform vec2 texel;
  uniform float cameraNear, cameraFar;
  uniform bool orthographic, edlOn;
  uniform float edlStrength;
  varying vec2 vUv;

  float viewDistance(float depth) {
    if (orthographic) return cameraNear + depth * (cameraFar - cameraNear);
    return cameraNear * cameraFar / (cameraFar - depth * (cameraFar - cameraNear));
  }

  void main() {
    vec4 color = texture2D(tColor, vUv);
    float depth = texture2D(tDepth, vUv).x;
    if (!edlOn || depth >= 1.0) { gl_FragColor = color; return; }
    float here = log2(viewDistance(depth));
    float response = 0.0;
    vec2 offsets[4] = vec2[4](vec2(1.4, 0.0), vec2(-1.4, 0.0), vec2(0.0, 1.4), vec2(0.0, -1.4));
    for (int k = 0; k < 4; ++k) {
      float other = texture2D(tDepth, vUv + offsets[k] * texel).x;
      float there = other >= 1.0 ? log2(cameraFar) : log2(viewDistance(other));
      response += max(0.0, here - there);
    }
    float shade = exp(-response * 0.25 * 300.0 * edlStrength);
    gl_FragColor = vec4(color.rgb * shade, 1.0);
  }
`;

export const backgroundColor = kBackground.map((v) => v / 255);
