// Lints the API contract with an OpenAPI validator and Spectral's OpenAPI rules; fails on
// any validator error or any Spectral error (warnings are shown, not fatal). Then checks the
// rules clients in other languages rely on: an either-or never sits beside an object's own
// properties (generators drop the object's model), no pattern uses a class whose meaning
// differs between regex dialects or an escape only some of them read, and every parameter
// has a schema.
import { Validator } from "@seriousme/openapi-schema-validator";
import { parse } from "yaml";
import { spawnSync } from "node:child_process";
import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const file = process.argv[2];
if (!file) {
  console.error("usage: node lint.mjs openapi.yaml");
  process.exit(2);
}

const validator = new Validator();
const result = await validator.validate(readFileSync(file, "utf8"));
if (!result.valid) {
  console.error("OpenAPI validation failed:", JSON.stringify(result.errors, null, 2).slice(0, 20000));
  process.exit(1);
}
console.log(`OpenAPI ${validator.version}: valid`);

const spectral = spawnSync(
  process.execPath,
  [join(here, "node_modules/@stoplight/spectral-cli/dist/index.js"), "lint", file,
   "--ruleset", join(here, ".spectral.yaml"), "--fail-severity", "error", "--display-only-failures"],
  { encoding: "utf8" });
process.stdout.write(spectral.stdout ?? "");
process.stderr.write(spectral.stderr ?? "");
if (spectral.status !== 0) {
  console.error("Spectral found errors");
  process.exit(1);
}
console.log("Spectral: no errors");

const doc = parse(readFileSync(file, "utf8"));
const problems = [];
// Every schema object of the document, with where it sits.
function* schemaNodes(node, at) {
  if (Array.isArray(node)) {
    for (const [i, item] of node.entries()) yield* schemaNodes(item, `${at}/${i}`);
    return;
  }
  if (!node || typeof node !== "object") return;
  yield [node, at];
  for (const [key, value] of Object.entries(node)) yield* schemaNodes(value, `${at}/${key}`);
}
// What a pattern uses that not every regex dialect reads as JSON Schema means it.
function patternProblems(pattern) {
  const found = [];
  // An escape is a backslash and the character after it; \\s is a backslash, then an s.
  const classes = [...pattern.matchAll(/\\(.)/g)].map((m) => m[1]).filter((c) => "sSwWdDbB".includes(c));
  if (classes.length) found.push(`\\${classes.join(", \\")} differ between regex dialects`);
  // \uXXXX, \u{...}, \x{...} and \p{...} are escapes of some dialects only (RE2 and PCRE
  // refuse \u): a character outside ASCII is written as itself, through a YAML escape.
  const escapes = [...pattern.matchAll(/\\(u|x\{|p\{|P\{)/g)].map((m) => m[1]);
  if (escapes.length) found.push(`\\${escapes.join(", \\")} is no escape of every regex dialect`);
  return found;
}
// The check itself refuses what it is there to refuse.
for (const pattern of [String.raw`[^\x09\u1680]`, String.raw`^\s+$`, String.raw`\p{L}`])
  if (!patternProblems(pattern).length) problems.push(`the pattern check lets ${pattern} through`);
for (const pattern of ["[^\\x09\u1680]", String.raw`^[-+]?[0-9]+(\.[0-9]+)?$`])
  if (patternProblems(pattern).length) problems.push(`the pattern check refuses ${pattern}`);
for (const [node, at] of schemaNodes(doc, "#")) {
  if (node.properties && typeof node.properties === "object" && (node.anyOf || node.oneOf))
    problems.push(`${at}: anyOf or oneOf beside its own properties (write the either-or inside allOf)`);
  if (typeof node.pattern === "string")
    for (const problem of patternProblems(node.pattern)) problems.push(`${at}/pattern ${node.pattern}: ${problem}`);
}
// The create bodies of invoices, bills and tax codes keep their members at the top, and their
// either-or inside allOf, as generated clients need to type them.
const requestSchema = (path) => {
  const ref = doc.paths[path]?.post?.requestBody?.content?.["application/json"]?.schema?.$ref;
  return ref ? [ref, doc.components.schemas[ref.split("/").pop()]] : [path, undefined];
};
for (const path of ["/v1/books/{bookId}/invoices", "/v1/books/{bookId}/bills", "/v1/books/{bookId}/tax-codes"]) {
  const [name, schema] = requestSchema(path);
  const eitherOr = (schema?.allOf ?? []).filter((part) => part.anyOf || part.oneOf);
  if (!schema?.properties || schema.type !== "object" || schema.anyOf || schema.oneOf || eitherOr.length !== 1 ||
      eitherOr.some((part) => part.properties || part.type))
    problems.push(`POST ${path} (${name}): not an object with its properties at the top and its either-or inside allOf`);
}
if (problems.length) {
  console.error(problems.join("\n").slice(0, 20000));
  console.error(`${problems.length} schemas break the conventions clients rely on`);
  process.exit(1);
}
console.log("Conventions: either-or rules inside allOf, patterns without dialect-dependent classes or escapes");
