// A typed client made from the served contract: starts the service, generates TypeScript
// types from its /v1/openapi with openapi-typescript, checks that the generated package holds
// every operation of the contract (a generator drops an operation it cannot read, such as one
// whose parameter has no schema), compiles typed_client/flow.ts against them with tsc
// --strict, and runs the compiled flow against the same service.
// Usage: node typed_client.mjs <service binary> <work folder>
import { spawnSync } from "node:child_process";
import { copyFileSync, mkdirSync, rmSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";
import openapiTS, { astToString } from "openapi-typescript";
import ts from "typescript";
import { parse } from "yaml";
import { contractOperations, METHODS } from "./contract_files.mjs";
import { startService } from "./service.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const [binary, work] = process.argv.slice(2);
if (!binary || !work) {
  console.error("usage: node typed_client.mjs <service binary> <work folder>");
  process.exit(2);
}

const { base, bootstrap, contract, stop } = await startService(binary, "corvane-typed-client-");
try {
  rmSync(work, { recursive: true, force: true });
  mkdirSync(work, { recursive: true });
  const api = astToString(await openapiTS(contract));
  writeFileSync(join(work, "api.ts"), api);
  const expected = [...contractOperations(parse(contract))].map((o) => `${o.method} ${o.path}`).sort();
  const generated = generatedOperations(api);
  const missing = expected.filter((o) => !generated.includes(o));
  const extra = generated.filter((o) => !expected.includes(o));
  if (missing.length || extra.length || generated.length !== expected.length)
    throw new Error(`the generated package holds ${generated.length} of the contract's ${expected.length} operations; ` +
      `missing ${JSON.stringify(missing.slice(0, 20))}, not in the contract ${JSON.stringify(extra.slice(0, 20))}`);
  // The count sees an operation a generator left out: one path of the contract, dropped.
  const short = parse(contract);
  const dropped = Object.keys(short.paths)[1];
  delete short.paths[dropped];
  const fewer = generatedOperations(astToString(await openapiTS(short)));
  if (expected.filter((o) => !fewer.includes(o)).every((o) => !o.endsWith(` ${dropped}`)) || fewer.length >= expected.length)
    throw new Error(`the count of generated operations misses the dropped path ${dropped}`);
  console.log(`generated package holds all ${expected.length} operations of the contract`);
  copyFileSync(join(here, "typed_client", "flow.ts"), join(work, "flow.ts"));
  const tsc = spawnSync(process.execPath, [join(here, "node_modules/typescript/bin/tsc"), "--strict",
    "--target", "es2022", "--module", "es2022", "--moduleResolution", "bundler", "--lib", "es2022,dom",
    "--skipLibCheck", "--outDir", join(work, "out"), join(work, "flow.ts"), join(work, "api.ts")], { encoding: "utf8" });
  process.stdout.write(tsc.stdout);
  process.stderr.write(tsc.stderr);
  if (tsc.status !== 0) throw new Error("the typed client does not compile against the contract's types");
  writeFileSync(join(work, "out", "package.json"), JSON.stringify({ type: "module" }));

  const { flow } = await import(pathToFileURL(join(work, "out", "flow.js")).href);
  const report = await flow(base, bootstrap);
  if (!report || typeof report !== "object") throw new Error("the trial balance did not answer an object");
  console.log("typed client flow ran: token, company, book, policy, fiscal year, accounts, entry, customer, " +
    "invoice, applied receipt, trial balance, period close with a checklist, view export");
} catch (error) {
  console.error(String(error?.stack ?? error).slice(0, 8000));
  process.exitCode = 1;
} finally {
  await stop();
}

// The operations the generated `paths` interface types: each path's methods whose type is not
// `never`, as "method path".
function generatedOperations(source) {
  const file = ts.createSourceFile("api.ts", source, ts.ScriptTarget.ES2022, true);
  const paths = file.statements.find((s) => ts.isInterfaceDeclaration(s) && s.name.text === "paths");
  if (!paths) throw new Error("the generated package has no paths interface");
  const found = [];
  for (const item of paths.members) {
    if (!ts.isPropertySignature(item) || !item.type || !ts.isTypeLiteralNode(item.type)) continue;
    const path = item.name.text;
    for (const member of item.type.members) {
      const method = member.name?.text;
      if (!METHODS.includes(method) || !member.type || member.type.kind === ts.SyntaxKind.NeverKeyword) continue;
      found.push(`${method} ${path}`);
    }
  }
  return found.sort();
}
