// Drives ks-mcp with the reference MCP client: connects over stdio, lists
// the tools, adds an entry, lists and reads it, and prints a JSON summary on
// standard output for the end-to-end test to check. The server binary is
// KS_MCP_BIN, run through the Wine loader KS_WINE when that is set; the
// vault and master password come from the environment.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const transport = new StdioClientTransport({
  command: process.env.KS_WINE || process.env.KS_MCP_BIN,
  args: process.env.KS_WINE ? [process.env.KS_MCP_BIN] : [],
  env: { ...process.env },
  stderr: "inherit",
});
const client = new Client({ name: "ks-mcp-e2e", version: "1.0.0" });
await client.connect(transport);

const text = (result) => result.content.map((c) => c.text).join("");
const summary = { server: client.getServerVersion() };
summary.tools = (await client.listTools()).tools.map((t) => t.name);
summary.added = text(
  await client.callTool({
    name: "add_entry",
    arguments: { name: "GitHub", password: "s3cret&<>", username: "bob" },
  }),
);
summary.listed = JSON.parse(
  text(await client.callTool({ name: "list_entries", arguments: { query: "hub" } })),
);
summary.got = JSON.parse(
  text(await client.callTool({ name: "get_entry", arguments: { query: "github" } })),
);
const missing = await client.callTool({ name: "get_entry", arguments: { query: "nope" } });
summary.missing = { isError: missing.isError === true, text: text(missing) };
await client.ping();
summary.pinged = true;

await client.close();
process.stdout.write(JSON.stringify(summary) + "\n");
