// Stand-in for the profile-picture dialog until the picture screens are built.
import { notYet } from './common.js';

export function changePicture() {
  notYet('Profile picture');
}
