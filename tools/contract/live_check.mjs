// Validates every exchange recorded by the end-to-end run against the served contract, with
// a strict JSON Schema 2020-12 validator: each answer against the operation's success schema
// or its default error, and each request body the service accepted against the operation's
// request schema. Answers may carry no member their schema does not declare. Then breaks
// one schema on purpose and expects the same run to fail.
import Ajv2020 from "ajv/dist/2020.js";
import addFormats from "ajv-formats";
import { existsSync, readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { Checks, contractPath, loadRun } from "./contract_files.mjs";

const run = loadRun(process.argv[2]);
const e2eDir = process.argv[3];
const checks = new Checks();

// `nullable` is an OpenAPI 3.0 keyword: 3.1 tools ignore it, and ajv would honour it.
function nullableKeywords(node, at = "#", found = []) {
  if (Array.isArray(node)) node.forEach((n, i) => nullableKeywords(n, `${at}/${i}`, found));
  else if (node && typeof node === "object")
    for (const [k, v] of Object.entries(node)) {
      if (k === "nullable") found.push(at);
      nullableKeywords(v, `${at}/${k}`, found);
    }
  return found;
}
checks.equal("nullable keywords", nullableKeywords(run.doc), []);

// A copy of the shapes in which an object answers with the members it declares and no
// other: every schema with `properties` and no `additionalProperties` of its own gets
// `unevaluatedProperties: false`, except where it is one part of an `allOf` (or a rule or a
// way inside one), whose whole is closed instead. Components that other shapes only extend stay open the same way.
function closedShapes(schemas) {
  const extended = new Set();
  (function find(node) {
    if (Array.isArray(node)) return node.forEach(find);
    if (!node || typeof node !== "object") return;
    for (const part of node.allOf ?? []) if (part.$ref) extended.add(part.$ref.split("/").pop());
    Object.values(node).forEach(find);
  })(schemas);
  const close = (node, part) => {
    if (Array.isArray(node)) return node.map((n) => close(n, false));
    if (!node || typeof node !== "object") return node;
    const out = {};
    for (const [k, v] of Object.entries(node)) {
      if (k === "properties")
        out[k] = Object.fromEntries(Object.entries(v).map(([name, s]) => [name, close(s, false)]));
      else if (k === "allOf") out[k] = v.map((s) => close(s, true));
      // A rule laid on the object's own members (an if/then, a way of an either-or that
      // names the members it requires) is part of that object, not an object of its own.
      else if (k === "if" || k === "then" || k === "else") out[k] = close(v, true);
      else if ((k === "anyOf" || k === "oneOf") && part)
        out[k] = v.map((s) => close(s, Boolean(s?.required) && !s.type && !s.$ref));
      else if (k === "enum" || k === "required" || k === "const") out[k] = v;
      else out[k] = close(v, false);
    }
    // A record that declares its members and still says "and anything else" is closed too:
    // only a map (no declared members) may answer members the contract does not name.
    if (out.properties && out.additionalProperties === true) delete out.additionalProperties;
    if (!part && (out.properties || out.allOf) && out.additionalProperties === undefined &&
        out.unevaluatedProperties === undefined)
      out.unevaluatedProperties = false;
    return out;
  };
  return Object.fromEntries(Object.entries(schemas).map(([name, s]) => [name, close(s, extended.has(name))]));
}

function validatorFor(doc, closed) {
  // Unknown keywords and formats are errors; OpenAPI's own annotation keywords are known.
  const ajv = new Ajv2020({ strict: true, strictTypes: false, strictRequired: false, allErrors: true });
  addFormats(ajv);
  for (const keyword of ["example", "discriminator", "xml", "externalDocs"]) ajv.addKeyword(keyword);
  const schemas = closed ? closedShapes(doc.components.schemas) : doc.components.schemas;
  ajv.addSchema({ $id: "contract.json", $defs: asDefs(schemas) });
  ajv.closedAnswers = closed;
  return ajv;
}

// Each named shape is compiled once per validator; inline ones, which are few, each time.
function compiled(ajv, expected) {
  if (!expected.name) return ajv.compile(inlineSchema(ajv, expected.inline));
  ajv.compiledShapes ??= new Map();
  if (!ajv.compiledShapes.has(expected.name))
    ajv.compiledShapes.set(expected.name, ajv.compile({ $ref: "contract.json#/$defs/" + expected.name }));
  return ajv.compiledShapes.get(expected.name);
}

// An inline schema, closed like the shapes when they are, its references into the contract.
function inlineSchema(ajv, schema) {
  const close = ajv.closedAnswers ? (s) => closedShapes({ inline: s }).inline : (s) => s;
  return JSON.parse(JSON.stringify(close(schema)).replaceAll('"#/components/schemas/', '"contract.json#/$defs/'));
}

// The shapes with their references pointed at `$defs`, where a JSON Schema keeps them.
const asDefs = (node) => Array.isArray(node) ? node.map(asDefs) : !node || typeof node !== "object" ? node :
  Object.fromEntries(Object.entries(node).map(([k, v]) =>
    [k, k === "$ref" ? v.replace("#/components/schemas/", "#/$defs/") : asDefs(v)]));

function operationOf(doc, exchange) {
  return doc.paths[contractPath(exchange.operation)]?.[exchange.method.toLowerCase()];
}

const isSuccess = (status) => status >= 200 && status < 300;

// The schema a recorded answer must satisfy, or the reason there is none.
function answerSchema(doc, exchange) {
  const op = operationOf(doc, exchange);
  if (!op) return { error: "operation not in the contract" };
  const [success] = Object.keys(op.responses);
  // A status the operation declares of its own (the health probe's 503) before the default.
  const chosen = op.responses[String(exchange.status)] ?? op.responses.default;
  if (!chosen) return { error: `status ${exchange.status} is neither declared nor covered by a default` };
  const response = chosen.$ref ? doc.components.responses[chosen.$ref.split("/").pop()] : chosen;
  if (isSuccess(exchange.status) && String(exchange.status) !== success)
    return { error: `success status ${exchange.status}, contract says '${success}'` };
  const type = (exchange.content_type ?? "").split(";")[0].trim();
  const media = response.content?.[type];
  if (!media) return { error: `content type ${exchange.content_type}, contract says ${Object.keys(response.content)}` };
  return { type, ...named(media.schema) };
}

// A named shape is checked through the contract; an inline one on its own.
function named(schema) {
  if (schema.$ref) return { schema, name: schema.$ref.split("/").pop() };
  return { schema, inline: schema };
}

// The request schema of an accepted request that carried a body, or nothing to check.
function requestSchema(doc, exchange) {
  if (!isSuccess(exchange.status) || exchange.request === undefined) return {};
  const op = operationOf(doc, exchange);
  if (!op) return { error: "operation not in the contract" };
  const media = op.requestBody?.content?.["application/json"];
  if (!media) return { error: "the service accepted a body the contract does not describe" };
  return { type: "application/json", ...named(media.schema) };
}

// `onlyRequired`: a failure counts only when a member the schema requires was missing.
function check(ajv, expected, text, onlyRequired = false) {
  if (expected.error) return onlyRequired ? null : expected.error;
  if (!expected.schema) return null;
  let body = text;
  if (expected.type === "application/json") {
    try { body = JSON.parse(text); } catch { return onlyRequired ? null : "body is not JSON"; }
  }
  const validateBody = compiled(ajv, expected);
  if (validateBody(body)) return null;
  const errors = onlyRequired ? validateBody.errors.filter((e) => e.keyword === "required") : validateBody.errors;
  return errors.length ? ajv.errorsText(errors, { separator: "; " }) : null;
}

// `probing`: the exchanges of tests that also send what a client following the contract
// would not (other spellings, other types, extra members) to see the service cope. Their
// accepted requests show only that the contract must not require more than the service.
function validate(doc, exchanges, report, probing = false) {
  const answers = validatorFor(doc, true);
  const requests = validatorFor(doc, false);
  let failures = 0;
  for (const exchange of exchanges) {
    const where = `${exchange.method} ${exchange.path} -> ${exchange.status}`;
    const answer = check(answers, answerSchema(doc, exchange), exchange.body);
    const request = check(requests, requestSchema(doc, exchange), exchange.request, probing);
    if (answer) report(where, answer, exchange);
    if (request) report(`${where} request`, request, exchange);
    if (answer || request) failures++;
  }
  return failures;
}

// The operation a concrete request reached: among the templates of its method, the one that
// matches with the most literal text ("i1:void" is the action route, not the item route).
function operationResolver(operations) {
  const literal = (template) => template.replace(/\{[^}]*\}/g, "").length;
  const candidates = operations.map((o) => ({ ...o, segments: o.path.split("/"), weight: literal(o.path) }))
    .sort((a, b) => b.weight - a.weight);
  const segmentMatches = (t, p) => {
    const open = t.indexOf("{"), close = t.indexOf("}", open + 1);
    if (open < 0 || close < 0) return t === p;
    const prefix = t.slice(0, open), suffix = t.slice(close + 1);
    return p.length > prefix.length + suffix.length && p.startsWith(prefix) && p.endsWith(suffix);
  };
  return (method, target) => {
    const segments = target.split("?")[0].split("/");
    const found = candidates.find((o) => o.method === method && o.segments.length === segments.length &&
      o.segments.every((t, i) => segmentMatches(t, segments[i])));
    return found?.path;
  };
}

// The exchanges every end-to-end test logged, one JSON line each, with the operation each
// reached; requests that reached no operation of the contract are left out.
function e2eExchanges(dir) {
  if (!dir || !existsSync(dir)) return [];
  const resolve = operationResolver(run.operations);
  const exchanges = [];
  for (const file of readdirSync(dir).filter((f) => f.endsWith(".jsonl")))
    for (const line of readFileSync(join(dir, file), "utf8").split("\n")) {
      if (!line) continue;
      const exchange = JSON.parse(line);
      exchange.operation = resolve(exchange.method, exchange.path);
      exchange.test = file.replace(/\.jsonl$/, "");
      // No answer came (a refused connection).
      const op = exchange.operation && operationOf(run.doc, exchange);
      if (!op || exchange.status === 0) continue;
      exchanges.push(exchange);
    }
  return exchanges;
}

// Every operation is called at least once.
const called = new Set(run.exchanges.map((e) => `${e.method} ${e.operation}`));
const built = run.operations;
checks.equal("built operations never called", built.filter((o) => !called.has(`${o.method} ${o.path}`))
  .map((o) => `${o.method} ${o.path}`), []);
for (const status of [400, 404, 409])
  checks.record(`a ${status} refusal is recorded`, run.exchanges.some((e) => e.status === status));
checks.record("a plain-text refusal is recorded",
  run.exchanges.some((e) => e.status === 400 && (e.content_type ?? "").startsWith("text/plain")));

const failures = validate(run.doc, run.exchanges, (where, problem) => checks.record(where, false, problem));
console.log(`${run.exchanges.length} exchanges of the recording run validated, ${failures} failed`);

// The end-to-end tests' exchanges, with one report per operation, status and problem.
const e2e = e2eExchanges(e2eDir);
const problems = new Map();
const e2eFailures = validate(run.doc, e2e, (where, problem, exchange) => {
  const key = `${exchange.method} ${exchange.operation} ${exchange.status} ${where.endsWith(" request")} ` +
    problem.replace(/\/\d+\//g, "/n/");
  if (!problems.has(key)) problems.set(key, { where: `${where} [${exchange.test}]`, problem, count: 0 });
  problems.get(key).count++;
}, true);
for (const { where, problem, count } of problems.values())
  checks.record(where, false, `${problem} (${count} exchange${count === 1 ? "" : "s"} alike)`);
console.log(`${e2e.length} exchanges of the end-to-end tests validated, ${e2eFailures} failed`);

// A rule laid on an object's members (here the units a line without an amount needs) is no
// object of its own: the line's other members stay declared.
const lineOfUnits = validatorFor(run.doc, true).getSchema("contract.json#/$defs/DocumentInputLine");
checks.record("a rule inside an object leaves its other members declared",
  lineOfUnits({ description: "Hours", quantity: "2", unit_price: "50" }) &&
  !lineOfUnits({ description: "Hours", quantity: "-2", unit_price: "50" }), JSON.stringify(lineOfUnits.errors));

// Deliberately broken shapes: a member every company answer carries has to be a number; a
// member every company answer carries is no longer declared.
const companyAnswers = run.exchanges.filter((e) => e.operation.startsWith("/v1/companies") && e.status < 300 &&
  e.method !== "POST" || e.operation === "/v1/companies" && e.status === 201);
for (const [name, breakCompany] of [
  ["a mistyped member fails the check", (c) => { c.properties.name = { type: "integer" }; }],
  ["an undeclared member fails the check", (c) => { delete c.properties.name; c.required = c.required.filter((r) => r !== "name"); }],
]) {
  const brokenDoc = structuredClone(run.doc);
  breakCompany(brokenDoc.components.schemas.Company);
  const brokenFailures = validate(brokenDoc, companyAnswers, () => {});
  checks.record(name, companyAnswers.length > 0 && brokenFailures > 0,
    `${companyAnswers.length} company answers, ${brokenFailures} failed against the broken schema`);
}

checks.finish();
