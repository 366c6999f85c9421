// Lints the API contract with an OpenAPI validator and Spectral's OpenAPI rules; fails on
// any validator error or any Spectral error (warnings are shown, not fatal).
import { Validator } from "@seriousme/openapi-schema-validator";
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
