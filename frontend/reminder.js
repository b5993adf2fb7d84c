// The reminder panels' one script. The two reminder pages are the same status line; each names its kind
// on its document element (data-reminder) and this writes that kind's text into the line.
(function () {
  'use strict';

  // A meeting reminder names the meeting its opener passed as ?title=.
  const TEXTS = {
    meeting: (query) => query.get('title') || 'Meeting reminder',
    'recording-stop': () => 'Still recording?',
  };

  const text = TEXTS[document.documentElement.getAttribute('data-reminder')];
  if (text) document.getElementById('panel').textContent = text(new URLSearchParams(window.location.search));
})();
