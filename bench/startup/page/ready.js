// The first thing the page does is tell that its first script runs: through the application's
// bridge in the application, through a plain script message handler in the bare web view, and
// on the console (which the bench reads from the browser's log) in Chromium.
"use strict";
if (window.__PELLORA__) window.__PELLORA__.invoke("bench:ready");
else if (window.webkit && window.webkit.messageHandlers) window.webkit.messageHandlers.ready.postMessage("ready");
else console.log("PELLORA_BENCH_READY");
