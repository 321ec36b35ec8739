// The switches every test starts Debian's Chromium with, whether it drives the settings page
// (tests/browser) or proves that the browser reads Keldrin's policies (tests/policies): no window,
// no sandbox (the tests may run as root), no GPU, no first-run screens, and nothing that the
// browser would fetch or sync on its own, which would make runs slower and less alike.
export const CHROMIUM_FLAGS = Object.freeze([
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
]);
