// Reads script names from standard input, one a line, and prints for each whether
// NAME.js and NAME.joined.js read as the same tokens ("NAME same", "NAME differs"), or
// "NAME error" when the original does not tokenize. Template text is left out, as
// joining lines changes it by design.
const fs = require("fs");
const acorn = require("acorn");
const options = { ecmaVersion: "latest", allowHashBang: true, allowReturnOutsideFunction: true };
function tokens(code) {
  const list = [];
  for (const t of acorn.tokenizer(code, options)) {
    list.push(t.type.label === "template" ? "template" : t.type.label + ":" + String(t.value));
  }
  return list.join("\u0000");
}
const names = fs.readFileSync(0, "utf8").split("\n").filter(Boolean);
for (const name of names) {
  let original;
  try {
    original = tokens(fs.readFileSync(name + ".js", "utf8"));
  } catch (e) {
    console.log(name + " error");
    continue;
  }
  let joined = null;
  try {
    joined = tokens(fs.readFileSync(name + ".joined.js", "utf8"));
  } catch (e) {}
  console.log(name + (joined === original ? " same" : " differs"));
}
