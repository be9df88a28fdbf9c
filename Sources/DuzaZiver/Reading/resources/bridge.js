// The page's one way to the host: postMessage on window.webkit, as the page
// script expects, carried by the web channel. Messages posted before the
// channel is up wait in a queue. Runs in the main frame only.
(function () {
  'use strict';
  if (window.top !== window) return;
  let host = null;
  let waiting = [];
  const velk = Object.freeze({
    postMessage: function (message) {
      if (host) host.postMessage(message);
      else waiting.push(message);
    }
  });
  Object.defineProperty(window, 'webkit', {
    value: Object.freeze({ messageHandlers: Object.freeze({ velk: velk }) }),
    writable: false, configurable: false
  });
  new QWebChannel(qt.webChannelTransport, function (channel) {
    host = channel.objects.velk;
    const queued = waiting;
    waiting = [];
    for (const message of queued) host.postMessage(message);
  });
})();
