// The first thing the page does is call one command: through the application's bridge when it
// runs in the application, through a plain script message handler in the bare web view.
"use strict";
if (window.__PELLORA__) window.__PELLORA__.invoke("bench:ready");
else window.webkit.messageHandlers.ready.postMessage("ready");
