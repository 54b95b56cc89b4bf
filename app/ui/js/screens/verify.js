// Stand-in for the verify dialog until the games screens are built; it checks nothing.
import { notYet } from './common.js';

export function verifyModal(g) {
  notYet(`Verify ${g.name}`);
}
