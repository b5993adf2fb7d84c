// The reminder panels' one script. The three reminder pages are the same status line; each names its kind
// on its document element (data-reminder) and this writes that kind's text into the line.
(function () {
  'use strict';

  // A meeting reminder names the meeting its opener passed as ?title=.
  const TEXTS = {
    meeting: (query) => query.get('title') || 'Meeting reminder',
    'follow-up': () => 'Follow-ups are ready.',
    'recording-stop': () => 'Still recording?',
  };

  const text = TEXTS[document.documentElement.getAttribute('data-reminder')];
  if (text) document.getElementById('panel').textContent = text(new URLSearchParams(window.location.search));
})();
