// What the shell serves besides the wizard's own files, as a browser shows it:
// the program's icon.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { baseScript, hostReady, wizardSuite } from './harness.mjs';

const withWizard = wizardSuite();

test('/favicon.ico answers the program\'s icon, an image the browser draws', async () => {
  await withWizard(baseScript(), async (page) => {
    await hostReady(page);
    const icon = await page.evaluate(async () => {
      const response = await fetch('/favicon.ico');
      const image = new Image();
      image.src = '/favicon.ico';
      await image.decode();
      return { status: response.status, type: response.headers.get('content-type'),
               width: image.naturalWidth, height: image.naturalHeight,
               linked: document.querySelector('link[rel="icon"]').href };
    });
    assert.deepEqual(icon, { status: 200, type: 'image/x-icon', width: 48, height: 48,
                             linked: new URL('/favicon.ico', page.url()).href });
  });
});
