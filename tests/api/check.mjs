// Checks api/openapi.yaml: valid OpenAPI 3.1, every $ref resolves, exactly the service's routes
// with the answers every operation can meet, no component left unreferenced, every example valid
// against its schema, and the e2e test's own YAML reader agreeing with a full YAML parser on this
// document.
import { readFileSync } from "node:fs";
import { execFileSync } from "node:child_process";
import { isDeepStrictEqual } from "node:util";
import { Validator } from "@seriousme/openapi-schema-validator";
import Ajv2020 from "ajv/dist/2020.js";
import { parse } from "yaml";

const [docPath, e2eReader] = process.argv.slice(2);
let passed = 0;
let failed = 0;
function check(name, ok, detail) {
  if (ok) {
    passed++;
  } else {
    failed++;
    console.error(`FAIL ${name}${detail ? `: ${detail}` : ""}`);
  }
}

const text = readFileSync(docPath, "utf8");
const doc = parse(text);

const validator = new Validator();
const res = await validator.validate(doc);
check("document is valid OpenAPI", res.valid, JSON.stringify(res.errors, null, 2));
check("OpenAPI version is 3.1", validator.version === "3.1", validator.version);

// A fresh parse: the validator annotates the object it was given.
const plain = parse(text);
// The methods each path serves; every other accepted method there is answered 405.
const routes = {
  "/http/response-time/single": ["post"],
  "/http/response-time/multi": ["post"],
  "/ping/single": ["post"],
  "/ping/multi": ["post"],
  "/robots.txt": ["get", "head"],
  "/llms.txt": ["get", "head"],
};
const methods = ["get", "put", "post", "delete", "options", "head", "patch", "trace"];
// What any request can meet before its route is chosen.
const everywhere = ["400", "401", "408", "413", "429", "431", "503"];
check("paths are exactly the routes", isDeepStrictEqual(Object.keys(doc.paths).sort(), Object.keys(routes).sort()),
  Object.keys(doc.paths).join(", "));
for (const [path, served] of Object.entries(routes)) {
  const item = plain.paths[path] ?? {};
  for (const m of served) {
    check(`${m.toUpperCase()} ${path} is documented with its success`, item[m]?.responses?.["200"] !== undefined);
  }
  const refused = served.includes("post") ? "get" : "post";
  check(`${refused.toUpperCase()} ${path} is documented as refused`, item[refused] !== undefined);
  for (const m of methods.filter((m) => item[m] && !served.includes(m))) {
    const r = item[m].responses ?? {};
    check(`${m.toUpperCase()} ${path} is answered 405 and never 200`,
      r["405"]?.$ref === "#/components/responses/MethodNotAllowed" && r["200"] === undefined);
  }
  for (const m of methods.filter((m) => item[m])) {
    const missing = everywhere.filter((s) => !item[m].responses?.[s]);
    check(`${m.toUpperCase()} ${path} lists the answers before routing`, missing.length === 0, missing.join(", "));
  }
}
const refs = new Set();
const collect = (node) => {
  if (!node || typeof node !== "object") return;
  if (typeof node.$ref === "string") refs.add(node.$ref);
  Object.values(node).forEach(collect);
};
collect(plain);
for (const [section, entries] of Object.entries(plain.components ?? {})) {
  if (section === "securitySchemes") continue;
  for (const name of Object.keys(entries)) {
    check(`components/${section}/${name} is referenced`, refs.has(`#/components/${section}/${name}`));
  }
}
check("Basic auth applies to every operation",
  doc.components?.securitySchemes?.basicAuth?.scheme === "basic" &&
  isDeepStrictEqual(doc.security, [{ basicAuth: [] }]) &&
  Object.values(doc.paths).every((item) => methods.every((m) => !item[m] || item[m].security === undefined)));

// Dangling references make resolveRefs throw.
let resolved = null;
try {
  resolved = validator.resolveRefs();
} catch (e) {
  check("every $ref resolves", false, e.message);
}

if (resolved) {
  const ajv = new Ajv2020({ strict: false, allErrors: true });
  ajv.addFormat("int64", { type: "number", validate: (n) => Number.isSafeInteger(n) });
  const examples = [];
  const walk = (node, where) => {
    if (!node || typeof node !== "object") return;
    if (node.schema && typeof node.schema === "object") {
      if ("example" in node) examples.push([where, node.schema, node.example]);
      for (const [name, ex] of Object.entries(node.examples ?? {})) {
        if (ex && "value" in ex) examples.push([`${where} (${name})`, node.schema, ex.value]);
      }
    }
    for (const [k, v] of Object.entries(node)) {
      if (k !== "schema") walk(v, `${where}/${k}`);
    }
  };
  walk(resolved, "#");
  check("the document has examples", examples.length >= 10, String(examples.length));
  for (const [where, schema, value] of examples) {
    const valid = ajv.validate(schema, value);
    check(`example at ${where}`, valid, ajv.errorsText());
  }
}

if (e2eReader) {
  const out = execFileSync("python3", [e2eReader, "--dump-json", docPath], { encoding: "utf8" });
  const theirs = JSON.parse(out);
  // A fresh parse: the validator annotates the object it was given.
  check("the e2e test's YAML reader reads the document as a YAML parser does", isDeepStrictEqual(theirs, parse(text)),
    "run the reader with --dump-json and compare");
}

console.log(`${passed} passed, ${failed} failed`);
process.exit(failed ? 1 : 0);
