// Validates every answer recorded by the end-to-end run against the served contract: a
// success against the operation's success schema, a refusal against its default error.
// Then breaks one schema on purpose and expects the same run to fail.
import Ajv2020 from "ajv/dist/2020.js";
import addFormats from "ajv-formats";
import { Checks, contractPath, loadRun } from "./contract_files.mjs";

const run = loadRun(process.argv[2]);
const checks = new Checks();

// The contract writes `nullable: true` in the 3.0 way; this copy reads it as "null allowed".
function withNulls(node) {
  if (Array.isArray(node)) return node.map(withNulls);
  if (!node || typeof node !== "object") return node;
  const out = Object.fromEntries(Object.entries(node).map(([k, v]) => [k, k === "properties" ?
    Object.fromEntries(Object.entries(v).map(([name, s]) => [name, withNulls(s)])) : withNulls(v)]));
  if (out.nullable !== true) return out;
  delete out.nullable;
  if (typeof out.type === "string" && !out.$ref && !out.allOf && !out.oneOf && !out.anyOf) {
    out.type = [out.type, "null"];
    if (out.enum) out.enum = [...out.enum, null];
    return out;
  }
  return { anyOf: [out, { type: "null" }] };
}

function validatorFor(doc) {
  const ajv = new Ajv2020({ strict: false, allErrors: true });
  addFormats(ajv);
  ajv.addSchema({ $id: "contract.json", components: { schemas: withNulls(doc.components.schemas) } });
  return ajv;
}

// The schema a recorded answer must satisfy, or the reason there is none.
function expectedSchema(doc, exchange) {
  const op = doc.paths[contractPath(exchange.operation)]?.[exchange.method.toLowerCase()];
  if (!op) return { error: "operation not in the contract" };
  const [success] = Object.keys(op.responses);
  const chosen = String(exchange.status) === success ? op.responses[success] : op.responses.default;
  if (!chosen) return { error: `status ${exchange.status} is neither '${success}' nor covered by a default` };
  const response = chosen.$ref ? doc.components.responses[chosen.$ref.split("/").pop()] : chosen;
  if (exchange.status >= 200 && exchange.status < 300 && String(exchange.status) !== success)
    return { error: `success status ${exchange.status}, contract says '${success}'` };
  const [type, media] = Object.entries(response.content)[0];
  return { type, schema: media.schema };
}

function validate(doc, exchanges, report) {
  const ajv = validatorFor(doc);
  let failures = 0;
  for (const exchange of exchanges) {
    const where = `${exchange.method} ${exchange.path} -> ${exchange.status}`;
    const expected = expectedSchema(doc, exchange);
    let problem = expected.error;
    if (!problem && !(exchange.content_type ?? "").startsWith(expected.type))
      problem = `content type ${exchange.content_type}, contract says ${expected.type}`;
    if (!problem) {
      const schema = expected.schema.$ref ? { $ref: "contract.json" + expected.schema.$ref } : expected.schema;
      let body = exchange.body;
      if (expected.type === "application/json") {
        try { body = JSON.parse(body); } catch { problem = "body is not JSON"; }
      }
      if (!problem && !ajv.validate(schema, body)) problem = ajv.errorsText(ajv.errors, { separator: "; " });
    }
    if (problem) {
      failures++;
      report(where, problem);
    }
  }
  return failures;
}

// Every built operation is called at least once; every pending area answers 501 once.
const called = new Set(run.exchanges.map((e) => `${e.method} ${e.operation}`));
const built = run.operations.filter((o) => !o.pending);
checks.equal("built operations never called", built.filter((o) => !called.has(`${o.method} ${o.path}`))
  .map((o) => `${o.method} ${o.path}`), []);
const pendingTags = [...new Set(run.operations.filter((o) => o.pending).map((o) => o.tag))];
const tagOf = new Map(run.operations.map((o) => [`${o.method} ${o.path}`, o.tag]));
const tags501 = new Set(run.exchanges.filter((e) => e.status === 501).map((e) => tagOf.get(`${e.method} ${e.operation}`)));
checks.equal("pending areas without a 501 answer", pendingTags.filter((t) => !tags501.has(t)), []);
for (const status of [400, 404, 409])
  checks.record(`a ${status} refusal is recorded`, run.exchanges.some((e) => e.status === status));

const failures = validate(run.doc, run.exchanges, (where, problem) => checks.record(where, false, problem));
console.log(`${run.exchanges.length} answers validated, ${failures} failed`);

// A deliberately broken shape: a member every company answer carries now has to be a number.
const brokenDoc = structuredClone(run.doc);
brokenDoc.components.schemas.Company.properties.name = { type: "integer" };
const companyAnswers = run.exchanges.filter((e) => e.operation.startsWith("/v1/companies") && e.status < 300 &&
  e.method !== "POST" || e.operation === "/v1/companies" && e.status === 201);
const brokenFailures = validate(brokenDoc, companyAnswers, () => {});
checks.record("a broken schema fails the check", companyAnswers.length > 0 && brokenFailures > 0,
  `${companyAnswers.length} company answers, ${brokenFailures} failed against the broken schema`);

checks.finish();
