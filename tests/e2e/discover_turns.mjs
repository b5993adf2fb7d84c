// What the newest turn of the Chats page shows, as a person reads it: for each name, the texts of the nodes
// that name's selector finds in the turn, white space folded. Null before any turn.
export function newestTurn(page, fields) {
  return page.evaluate((selectors) => {
    const turns = document.querySelectorAll('#discover-result .discover-turn');
    const turn = turns[turns.length - 1];
    if (!turn) return null;
    const pick = (selector) => Array.from(turn.querySelectorAll(selector), (node) => node.textContent.trim().replace(/\s+/g, ' '));
    return Object.fromEntries(Object.entries(selectors).map(([name, selector]) => [name, pick(selector)]));
  }, fields);
}
