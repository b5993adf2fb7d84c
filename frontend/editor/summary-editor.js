// Stand-in until the summary editor bundle lands: the editor is reported as unavailable.
window.CorvaluneSummaryEditor = Object.freeze({ available: false });
