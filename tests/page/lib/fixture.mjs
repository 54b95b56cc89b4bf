// What the native side says about the page, read from the fixture program the build makes
// (ULVO_PAGE_FIXTURE when ctest runs us, else the dev build's copy).
import { execFileSync } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import path from 'node:path';

const here = path.dirname(fileURLToPath(import.meta.url));
export const top = path.resolve(here, '../../..');
export const pageDir = process.env.ULVO_PAGE_DIR || path.join(top, 'app/ui');
export const artefactDir = process.env.ULVO_ARTEFACT_DIR || path.join(top, 'build/dev/test-artefacts');

const program = process.env.ULVO_PAGE_FIXTURE || path.join(top, 'build/dev/tests/page/page_fixture');

export const fixture = JSON.parse(execFileSync(program, { encoding: 'utf8', maxBuffer: 16 << 20 }));
