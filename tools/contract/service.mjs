// Starts the service on a free loopback port with a fresh runtime folder and a bootstrap
// token, for the checks that drive it as a client would.
import { spawn } from "node:child_process";
import { randomBytes } from "node:crypto";
import { mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";

const freePort = () => new Promise((resolve, reject) => {
  const server = createServer().listen(0, "127.0.0.1", () => {
    const { port } = server.address();
    server.close(() => resolve(port));
  }).on("error", reject);
});

// Resolves once the service answers /v1/openapi, with its contract text.
export async function startService(binary, folderPrefix) {
  const port = await freePort();
  const base = `http://127.0.0.1:${port}`;
  const bootstrap = randomBytes(24).toString("hex");
  const runtime = mkdtempSync(join(tmpdir(), folderPrefix));
  // Its own temp folder inside the runtime one, so that what it writes there (a view export
  // named no folder) goes with it.
  const temp = join(runtime, "tmp");
  mkdirSync(temp, { mode: 0o700 });
  // Run in the runtime folder, so that a relative path a request names lands there too.
  const service = spawn(binary, [], {
    cwd: runtime,
    env: { ...process.env, TMPDIR: temp, CORVANE_RUNTIME_DIR: runtime, CORVANE_BOOTSTRAP_TOKEN: bootstrap, CORVANE_PORT: String(port) },
    stdio: ["ignore", "ignore", "inherit"],
  });
  const stop = async () => {
    // Gone before its folder goes: a service still stopping writes into it, or makes it anew.
    if (service.exitCode === null && service.signalCode === null) {
      const exited = new Promise((resolve) => service.once("exit", resolve));
      service.kill();
      await exited;
    }
    rmSync(runtime, { recursive: true, force: true });
  };
  let contract;
  for (let attempt = 0; attempt < 100 && !contract; attempt++) {
    try {
      const response = await fetch(`${base}/v1/openapi`);
      if (response.ok) contract = await response.text();
    } catch {
      await new Promise((r) => setTimeout(r, 100));
    }
  }
  if (!contract) {
    await stop();
    throw new Error("the service did not answer /v1/openapi");
  }
  return { base, bootstrap, contract, runtime, stop };
}
