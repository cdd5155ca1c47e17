// File viewer support (mermaid-zoom): stands in until the file viewers are built, so the page loads
// every script of its fixed order.
(function () {
  'use strict';
  const App = window.App;
  App.viewers = App.viewers || {};
  App.viewers.mermaidZoom = App.viewers.mermaidZoom || {};
})();
