// The person's browser for the suites whose application opens web addresses: in the web shell the page's
// own browser opens each one in a tab. `answerTabs` answers every request to `origin` (a provider the
// tests fake over HTTPS with their own CA, which this browser does not trust) with a short page, notes the
// address, closes the tab, and with `caFile` follows the address the way a browser trusting that CA would:
// curl through the consent and relay redirects back to the application's loopback callback, until
// `follow(false)` makes it a browser that never comes back.

import { execFile } from 'node:child_process';

export async function answerTabs(context, origin, { caFile } = {}) {
  const opened = [];
  let following = Boolean(caFile);
  const wanted = new URL(origin).origin;
  const pattern = (url) => url.origin === wanted;
  await context.route(pattern, async (route) => {
    const request = route.request();
    await route.fulfill({ status: 200, contentType: 'text/plain', body: 'opened by the test' });
    if (!request.isNavigationRequest()) return;
    opened.push(request.url());
    try {
      request.frame().page().close().catch(() => {});
    } catch {
      // a request without a page of its own: nothing to close
    }
    if (following) {
      execFile('curl', ['--silent', '--max-time', '30', '--output', '/dev/null', '--location', '--max-redirs', '5', '--cacert', caFile,
        request.url()], () => {});
    }
  });
  return {
    // The addresses the tabs were opened at, oldest first.
    opened: () => opened.slice(),
    follow(on) {
      following = on && Boolean(caFile);
    },
  };
}
