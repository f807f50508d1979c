// The relay wizard, its session choice, artifact step and recipient picker, and the relay detail
// drawer. Loaded after relay.js; reaches the shell through window.TraceLoomShell.
(function () {
  'use strict';
  const shell = window.TraceLoomShell;
  if (!shell) return;
})();
