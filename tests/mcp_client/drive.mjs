// Drives ks-mcp with an official MCP client through one scenario and
// prints a JSON summary on standard output for the end-to-end tests.
//
// The scenario is the JSON text in argv[2]:
//   client: "v1" (@modelcontextprotocol/sdk 1.x) or "v2"
//           (@modelcontextprotocol/client 2.x)
//   negotiation (v2 only): "legacy", "auto" or a revision to pin
//   versions (v2 only): the supportedProtocolVersions to offer
//   elicit: "accept", "decline", "cancel" or absent (no elicitation
//           capability)
//   steps: a list of {op: "info"|"tools"|"call"|"ping"|"waitAndCancel",
//          name, args, heldMarker}
// The server is KS_MCP_BIN, run through the Wine loader KS_WINE when that
// is set; the vault and master password come from the environment.
// Schemas are checked with ajv (JSON Schema 2020-12): every tool's input
// and output schema must compile, and structured results must fit theirs.
import { existsSync } from "node:fs";
import { setTimeout as sleep } from "node:timers/promises";

import Ajv2020 from "ajv/dist/2020.js";

const scenario = JSON.parse(process.argv[2]);
const v1 = scenario.client === "v1";
const sdk = v1
  ? {
      ...(await import("@modelcontextprotocol/sdk/client/index.js")),
      ...(await import("@modelcontextprotocol/sdk/client/stdio.js")),
      ...(await import("@modelcontextprotocol/sdk/types.js")),
    }
  : {
      ...(await import("@modelcontextprotocol/client")),
      ...(await import("@modelcontextprotocol/client/stdio")),
    };

const ajv = new Ajv2020({ strict: false, allErrors: true });
const summary = { steps: [], asked: [], errors: [] };
const schemas = new Map();

const options = {};
if (scenario.elicit) options.capabilities = { elicitation: v1 ? {} : { form: {} } };
if (!v1) {
  const mode = scenario.negotiation ?? "legacy";
  options.versionNegotiation = {
    mode: mode === "legacy" || mode === "auto" ? mode : { pin: mode },
  };
  if (scenario.versions) options.supportedProtocolVersions = scenario.versions;
}
const client = new sdk.Client({ name: "ks-mcp-e2e", version: "1.0.0" }, options);
client.onerror = (e) => summary.errors.push(String(e?.message ?? e));

if (scenario.elicit) {
  const answer = async (request) => {
    const params = request.params ?? request;
    summary.asked.push(params.message);
    if (scenario.elicit !== "accept") return { action: scenario.elicit };
    return { action: "accept", content: { confirm: true } };
  };
  if (v1) client.setRequestHandler(sdk.ElicitRequestSchema, answer);
  else client.setRequestHandler("elicitation/create", answer);
}

const transport = new sdk.StdioClientTransport({
  command: process.env.KS_WINE || process.env.KS_MCP_BIN,
  args: process.env.KS_WINE ? [process.env.KS_MCP_BIN] : [],
  env: { ...process.env },
  stderr: "inherit",
});

function stateless() {
  return !v1 && (client.getNegotiatedProtocolVersion?.() ?? "") >= "2026-07-28";
}

function errorOf(e) {
  return { code: e?.code ?? null, message: String(e?.message ?? e) };
}

function resultOf(name, r) {
  const out = {
    texts: (r.content ?? []).map((c) => c.text),
    isError: r.isError === true,
  };
  if (r.structuredContent !== undefined) {
    out.structured = r.structuredContent;
    const check = schemas.get(name);
    out.fitsSchema = check ? check(r.structuredContent) : null;
  }
  return out;
}

const ops = {
  async info() {
    return {
      server: client.getServerVersion() ?? null,
      instructions: client.getInstructions() ?? null,
      protocol: v1 ? null : (client.getNegotiatedProtocolVersion?.() ?? null),
    };
  },
  async tools() {
    const { tools } = await client.listTools();
    return tools.map((t) => {
      const compiled = { input: true, output: null };
      try {
        ajv.compile(t.inputSchema);
      } catch (e) {
        compiled.input = String(e.message);
      }
      if (t.outputSchema) {
        try {
          schemas.set(t.name, ajv.compile(t.outputSchema));
          compiled.output = true;
        } catch (e) {
          compiled.output = String(e.message);
        }
      }
      return {
        name: t.name,
        title: t.title ?? null,
        annotations: t.annotations ?? null,
        hasOutputSchema: Boolean(t.outputSchema),
        compiled,
      };
    });
  },
  async call(step) {
    try {
      return resultOf(step.name, await client.callTool({ name: step.name, arguments: step.args }));
    } catch (e) {
      return { error: errorOf(e) };
    }
  },
  async ping() {
    if (stateless()) return "no ping in this revision";
    await client.ping();
    return "pong";
  },
  // A call that waits on the sync server: once its first progress
  // notification has arrived and the server holds its connection (the file
  // step.heldMarker exists), a ping must be answered, and then the call is
  // cancelled.
  async waitAndCancel(step) {
    const abort = new AbortController();
    let sawProgress;
    const progressed = new Promise((resolve) => (sawProgress = resolve));
    const progress = [];
    const callOptions = {
      signal: abort.signal,
      timeout: 600000,
      onprogress: (p) => {
        progress.push(p.message ?? null);
        sawProgress();
      },
    };
    const params = { name: step.name, arguments: step.args };
    // The 1.x client takes a result schema before the options.
    const call = (v1 ? client.callTool(params, undefined, callOptions)
                     : client.callTool(params, callOptions))
      .then(
        (r) => ({ settled: "result", result: resultOf(step.name, r) }),
        (e) => ({ settled: "error", error: errorOf(e) }),
      );
    await progressed;
    while (!existsSync(step.heldMarker)) await sleep(20);
    if (stateless()) await client.listTools();
    else await client.ping();
    abort.abort("the user gave up");
    const outcome = await call;
    return { progress, pingedWhileWaiting: true, ...outcome };
  },
};

await client.connect(transport);
for (const step of scenario.steps) {
  summary.steps.push(await ops[step.op](step));
}
// A last round trip, in which a stray reply to a cancelled call would
// arrive and be reported. The stateless revision has no ping.
if (stateless()) await client.listTools();
else await client.ping();
await client.close();
process.stdout.write(JSON.stringify(summary) + "\n");
