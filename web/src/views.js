// The views the page offers, in the world frame (Z up, the scene's origin at
// 0). A file whose up axis is Y is turned upright by the scene's root: its Y
// becomes the world's Z.
import * as THREE from 'three';

export const kUpAxes = { z: 2, y: 1 };

// The rotation that stands a file of up axis aUp ('z' or 'y') upright.
export function uprightRotation(aUp) {
  return new THREE.Euler(aUp === 'y' ? Math.PI / 2 : 0, 0, 0);
}

// Where the camera stands for a named view of the box aBox (THREE.Box3 in the
// world frame), seen with a vertical field of view of aFov degrees:
// { position, target, orthographic }.
export function viewOf(aName, aBox, aFov) {
  const centre = aBox.getCenter(new THREE.Vector3());
  const radius = Math.max(aBox.getSize(new THREE.Vector3()).length() / 2, 1e-3);
  const distance = (radius / Math.tan(THREE.MathUtils.degToRad(aFov) / 2)) * 0.95;
  const directions = {
    home: new THREE.Vector3(-0.45, -0.75, 0.55),
    top: new THREE.Vector3(0, -1e-4, 1),  // a hair south, so that north stays up on screen
    front: new THREE.Vector3(0, -1, 0.02),
    side: new THREE.Vector3(1, 0, 0.02),
  };
  const direction = directions[aName].normalize();
  return { position: centre.clone().addScaledVector(direction, distance), target: centre, orthographic: aName === 'top', radius };
}
