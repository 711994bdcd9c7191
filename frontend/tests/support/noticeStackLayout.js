// The desktop notice stack as drawn, read by the browser scenarios and the window test alike: the
// notices whose text reaches into their border or padding (squeezed), the pairs that meet, and
// whether every notice can be brought into view: it lies within what the stack scrolls over, and a
// stack taller than its room takes the wheel and the pointer on its scroll bar. It moves nothing: the
// scenarios scroll as a user does, with the wheel.
(() => {
  const all = [...document.querySelectorAll(".Toastify__toast")];
  const boxes = all.map((t) => t.getBoundingClientRect());
  const name = (t) => (t.textContent ?? "").split(":")[0];
  const cut = all
    .filter((t, i) => {
      const css = getComputedStyle(t);
      const top = boxes[i].top + parseFloat(css.borderTopWidth) + parseFloat(css.paddingTop);
      const bottom = boxes[i].bottom - parseFloat(css.borderBottomWidth) - parseFloat(css.paddingBottom);
      // Its text: what is not its close button or its progress bar.
      const said = [...t.querySelectorAll("*")].filter((c) => !c.closest("button, [class*='Toastify__progress-bar']"));
      return said.some((c) => {
        const r = c.getBoundingClientRect();
        return r.height > 0 && (r.top < top - 0.5 || r.bottom > bottom + 0.5);
      });
    })
    .map(name);
  const meeting = [];
  for (let i = 0; i < boxes.length; i++)
    for (let j = i + 1; j < boxes.length; j++) {
      const [a, b] = [boxes[i], boxes[j]];
      if (a.left < b.right - 0.5 && b.left < a.right - 0.5 && a.top < b.bottom - 0.5 && b.top < a.bottom - 0.5) meeting.push(`${name(all[i])} / ${name(all[j])}`);
    }
  const stack = document.querySelector(".pelmor-desktop-notices");
  const room = stack.getBoundingClientRect();
  const css = getComputedStyle(stack);
  const overflows = stack.scrollHeight > stack.clientHeight + 1;
  const userScrolls = css.pointerEvents !== "none" && /auto|scroll/.test(css.overflowY);
  // Each notice's place in what the stack scrolls over, from its top.
  const within = boxes.every((b) => b.top - room.top + stack.scrollTop >= -1 && b.bottom - room.top + stack.scrollTop <= stack.scrollHeight + 1);
  return { count: all.length, cut, meeting, reachable: within && (!overflows || userScrolls) };
})();
