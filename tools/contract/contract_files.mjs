// What the contract checks read: the served contract and the operation table, both saved
// by the recording run into one folder.
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { parse } from "yaml";

export function loadRun(dir) {
  const text = readFileSync(join(dir, "openapi.yaml"), "utf8");
  return {
    text,
    doc: parse(text),
    operations: JSON.parse(readFileSync(join(dir, "operations.json"), "utf8")),
    exchanges: JSON.parse(readFileSync(join(dir, "exchanges.json"), "utf8")),
  };
}

// "{book_id}" is spelled "{bookId}" in the contract.
export const contractPath = (path) =>
  path.replace(/\{([a-z0-9_]+)\}/g, (_, name) => "{" + name.replace(/_([a-z0-9])/g, (_, c) => c.toUpperCase()) + "}");

export const METHODS = ["get", "post", "patch", "put", "delete", "head", "options", "trace"];

export function* contractOperations(doc) {
  for (const [path, item] of Object.entries(doc.paths))
    for (const method of METHODS) if (item[method]) yield { path, method, op: item[method] };
}

// Reports the outcome of named checks and sets the exit code.
export class Checks {
  constructor() { this.failed = 0; this.passed = 0; }
  equal(name, actual, expected) {
    const ok = JSON.stringify(actual) === JSON.stringify(expected);
    this.record(name, ok, ok ? "" : `expected ${JSON.stringify(expected)}, got ${JSON.stringify(actual)}`);
  }
  record(name, ok, detail = "") {
    if (ok) this.passed++;
    else {
      this.failed++;
      console.error(`FAIL ${name}: ${detail}`.slice(0, 4000));
    }
  }
  finish() {
    console.log(`${this.passed} passed, ${this.failed} failed`);
    process.exitCode = this.failed ? 1 : 0;
  }
}
