// Makes many tool calls at once through the official MCP SDK v1 client
// over HTTP, as an agent that fans out its work does, and prints one JSON
// summary of how each call ended.
//
//   node sdk_http_burst.mjs --url URL --token TOKEN --calls N
//
// A refusal that says when to come back (429 with Retry-After) is honoured
// as a client that reads the hint would: the call is sent again after that
// many seconds. The SDK packages are found under $TAVIK_PEERS_MODULES; the
// endpoint must offer the test tool "echo".
import { load } from './peers.mjs';

function arg(name) {
  const i = process.argv.indexOf(name);
  return i > 0 ? process.argv[i + 1] : undefined;
}

const url = new URL(arg('--url'));
const token = arg('--token');
const calls = Number(arg('--calls'));

const { Client } = await load('@modelcontextprotocol/sdk/client/index.js');
const { StreamableHTTPClientTransport } = await load('@modelcontextprotocol/sdk/client/streamableHttp.js');

const summary = { answered: 0, refused: 0, unhinted: 0, lost: [], wrong: [] };

async function hinted(input, init) {
  for (;;) {
    const response = await fetch(input, init);
    if (response.status !== 429) return response;
    ++summary.refused;
    const after = Number(response.headers.get('retry-after'));
    if (!Number.isFinite(after) || response.headers.get('retry-after') === null) {
      ++summary.unhinted;
      return response;
    }
    await response.arrayBuffer();
    await new Promise((done) => setTimeout(done, after * 1000));
  }
}

const client = new Client({ name: 'tavik-http-burst', version: '1.0.0' }, { capabilities: {} });
const transport = new StreamableHTTPClientTransport(url, {
  fetch: hinted,
  requestInit: { headers: { Authorization: `Bearer ${token}` } },
});
client.onerror = () => {};

try {
  await client.connect(transport, { timeout: 60000 });
  await Promise.all(
    Array.from({ length: calls }, async (_, i) => {
      try {
        const r = await client.callTool({ name: 'echo', arguments: { n: i } }, undefined, { timeout: 120000 });
        if (r.isError || r.structuredContent?.n !== i) summary.wrong.push({ i, r });
        else ++summary.answered;
      } catch (e) {
        summary.lost.push({ i, error: String(e.message ?? e) });
      }
    }),
  );
  await client.close();
} catch (e) {
  summary.error = e.stack || e.message;
}
process.stdout.write(JSON.stringify(summary) + '\n', () => process.exit(0));
