// File viewer support (text-codec): stands in until the file viewers are built, so the page loads
// every script of its fixed order.
(function () {
  'use strict';
  const App = window.App;
  App.viewers = App.viewers || {};
  App.viewers.textCodec = App.viewers.textCodec || {};
})();
