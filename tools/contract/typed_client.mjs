// A typed client made from the served contract: starts the service, generates TypeScript
// types from its /v1/openapi with openapi-typescript, compiles typed_client/flow.ts against
// them with tsc --strict, and runs the compiled flow against the same service.
// Usage: node typed_client.mjs <service binary> <work folder>
import { spawnSync } from "node:child_process";
import { copyFileSync, mkdirSync, rmSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";
import openapiTS, { astToString } from "openapi-typescript";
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
  writeFileSync(join(work, "api.ts"), astToString(await openapiTS(contract)));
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
    "invoice, applied receipt, trial balance");
} catch (error) {
  console.error(String(error?.stack ?? error).slice(0, 8000));
  process.exitCode = 1;
} finally {
  await stop();
}
