// The desktop notice stack as drawn, read by the browser scenarios and the window test alike: the
// notices whose text reaches into their border or padding (squeezed), the pairs that meet, and
// whether the last one comes into the stack's view when the stack is scrolled to its end.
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
  stack.scrollTop = stack.scrollHeight;
  const last = all[all.length - 1].getBoundingClientRect();
  const room = stack.getBoundingClientRect();
  return { count: all.length, cut, meeting, lastInView: last.bottom <= room.bottom + 1 && last.top >= room.top - 1 };
})();
