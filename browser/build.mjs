// Builds the unpacked extension for each browser into OUT/chromium and
// OUT/firefox: one source, bundled by esbuild, with the manifest each
// browser wants.
import { cpSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import * as esbuild from 'esbuild';

const here = dirname(fileURLToPath(import.meta.url));
const out = process.argv[2];
if (!out) {
  console.error('usage: node build.mjs OUTDIR');
  process.exit(2);
}

// The public half of the key that fixes the Chromium extension's id
// (dgojfmkimcppkebjibocmbdggjblpnkb); ks browser install allows that id.
const CHROMIUM_KEY =
  'MIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8AMIIBCgKCAQEAlN3j4hW2m0HHjY2YG/Gfsrb88wZLPUY2K85wlECgFFM3ynN0FHDPY4YjUHcIojSEVNw02ANuDXfQcOpbZNycokPlgUTCspD9KTjAdauiAUjLpaelCEyxV1Ci9eAJEWlpzBh5E2CuAo+edtaZbBSabxd+yrsr2YxWQjEk2N6UFGPUklgpZ87Bi1rj0Jzm/nZDWI53yDyWci7pVdfA1Z7GcArfYV4MRDYDhDmoCf+Gl1dVcA6aGj9rIV2/ExJ4eKc/of/f9l10RCdw7rSVsWmFSijy4k7GrUMtILhy0WbAqdvkfNtH2CDLrdi2EhIeaw3zlq44ffh9Sf0VYekY/myBiQIDAQAB';
const FIREFOX_ID = 'ks@kestrava.dev';

const base = JSON.parse(readFileSync(join(here, 'manifest.json'), 'utf8'));
const targets = {
  chromium: {
    esbuild: 'chrome120',
    manifest: {
      ...base,
      key: CHROMIUM_KEY,
      background: { service_worker: 'background.js' },
    },
  },
  firefox: {
    esbuild: 'firefox128',
    manifest: {
      ...base,
      background: { scripts: ['background.js'] },
      browser_specific_settings: {
        gecko: { id: FIREFOX_ID, strict_min_version: '128.0' },
      },
    },
  },
};

for (const [name, t] of Object.entries(targets)) {
  const dir = join(out, name);
  rmSync(dir, { recursive: true, force: true });
  mkdirSync(dir, { recursive: true });
  await esbuild.build({
    entryPoints: ['background', 'popup', 'content'].map((e) =>
      join(here, 'src', `${e}.js`),
    ),
    bundle: true,
    format: 'iife',
    target: t.esbuild,
    outdir: dir,
    legalComments: 'none',
    logLevel: 'warning',
  });
  for (const f of ['popup.html', 'popup.css']) {
    cpSync(join(here, 'src', f), join(dir, f));
  }
  writeFileSync(
    join(dir, 'manifest.json'),
    `${JSON.stringify(t.manifest, null, 2)}\n`,
  );
}
