// A typed client made from the served contract: starts the service, generates TypeScript
// types from its /v1/openapi with openapi-typescript, compiles typed_client/flow.ts against
// them with tsc --strict, and runs the compiled flow against the same service.
// Usage: node typed_client.mjs <service binary> <work folder>
import { spawn, spawnSync } from "node:child_process";
import { copyFileSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";
import { randomBytes } from "node:crypto";
import openapiTS, { astToString } from "openapi-typescript";

const here = dirname(fileURLToPath(import.meta.url));
const [binary, work] = process.argv.slice(2);
if (!binary || !work) {
  console.error("usage: node typed_client.mjs <service binary> <work folder>");
  process.exit(2);
}

const freePort = () => new Promise((resolve, reject) => {
  const server = createServer().listen(0, "127.0.0.1", () => {
    const { port } = server.address();
    server.close(() => resolve(port));
  }).on("error", reject);
});

const port = await freePort();
const base = `http://127.0.0.1:${port}`;
const bootstrap = randomBytes(24).toString("hex");
const runtime = mkdtempSync(join(tmpdir(), "corvane-typed-client-"));
const service = spawn(binary, [], {
  env: { ...process.env, CORVANE_RUNTIME_DIR: runtime, CORVANE_BOOTSTRAP_TOKEN: bootstrap, CORVANE_PORT: String(port) },
  stdio: ["ignore", "ignore", "inherit"],
});

try {
  let contract;
  for (let attempt = 0; attempt < 100 && !contract; attempt++) {
    try {
      const response = await fetch(`${base}/v1/openapi`);
      if (response.ok) contract = await response.text();
    } catch {
      await new Promise((r) => setTimeout(r, 100));
    }
  }
  if (!contract) throw new Error("the service did not answer /v1/openapi");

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
  // Gone before its folder goes: a service still stopping writes into it, or makes it anew.
  if (service.exitCode === null && service.signalCode === null) {
    const exited = new Promise((resolve) => service.once("exit", resolve));
    service.kill();
    await exited;
  }
  rmSync(runtime, { recursive: true, force: true });
}
