// Drag and drop of the transfer station: stands in until the transfer station is built.
(function () {
  'use strict';
  window.App.transferDrag = {};
})();
