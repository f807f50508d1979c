// The relay tab. Loaded after app.js; reaches the shell through window.TraceLoomShell.
(function () {
  'use strict';
  const shell = window.TraceLoomShell;
  if (!shell) return;
})();
