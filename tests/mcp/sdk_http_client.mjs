// Drives the engine's agent MCP endpoint with an official MCP SDK client
// over HTTP, as an agent holding a grant does, and prints one JSON summary
// of what it saw on standard output.
//
//   node sdk_http_client.mjs --sdk v1|v2 --era legacy|modern --url URL --token TOKEN
//
// The SDK packages are found under $TAVIK_PEERS_MODULES (a node_modules
// folder). The endpoint must offer the test tools "echo" and "sleep".
import { load } from './peers.mjs';

function arg(name) {
  const i = process.argv.indexOf(name);
  return i > 0 ? process.argv[i + 1] : undefined;
}

const sdk = arg('--sdk');
const era = arg('--era') ?? 'legacy';
const url = new URL(arg('--url'));
const token = arg('--token');

let Client, Transport;
if (sdk === 'v1') {
  ({ Client } = await load('@modelcontextprotocol/sdk/client/index.js'));
  ({ StreamableHTTPClientTransport: Transport } = await load('@modelcontextprotocol/sdk/client/streamableHttp.js'));
} else {
  ({ Client, StreamableHTTPClientTransport: Transport } = await load('@modelcontextprotocol/client'));
}

const summary = { sdk, era };
const seen = []; // every message the server sent
const sent = []; // every message the client sent
const options = { capabilities: {} };
if (era === 'modern') options.versionNegotiation = { mode: { pin: '2026-07-28' } };
const client = new Client({ name: 'tavik-http-test', version: '1.0.0' }, options);
const transport = new Transport(url, { requestInit: { headers: { Authorization: `Bearer ${token}` } } });

const send = transport.send.bind(transport);
transport.send = async (m, opts) => {
  sent.push(m);
  return send(m, opts);
};
let handler;
Object.defineProperty(transport, 'onmessage', {
  configurable: true,
  get: () => handler,
  set: (h) => {
    handler = (m, extra) => {
      seen.push(m);
      return h?.(m, extra);
    };
  },
});
client.onerror = () => {};

const call = (params, opts) => (sdk === 'v1' ? client.callTool(params, undefined, opts) : client.callTool(params, opts));
const timeout = 15000;

try {
  await client.connect(transport, { timeout });
  summary.server = client.getServerVersion();
  summary.capabilities = client.getServerCapabilities();
  summary.instructions = client.getInstructions();
  summary.protocolVersion =
    (typeof client.getNegotiatedProtocolVersion === 'function' && client.getNegotiatedProtocolVersion()) ||
    transport.protocolVersion ||
    null;

  summary.tools = (await client.listTools(undefined, { timeout })).tools.map((t) => t.name);

  const echoed = await call({ name: 'echo', arguments: { text: 'hi' } }, { timeout });
  summary.echo = { content: echoed.content, structuredContent: echoed.structuredContent, isError: echoed.isError };

  try {
    const result = await call({ name: 'no_such_tool', arguments: {} }, { timeout });
    summary.unknownTool = { result };
  } catch (e) {
    summary.unknownTool = { code: e.code, message: e.message };
  }

  // A long call the client gives up on once it runs (its first progress
  // shows it does): the SDK tells the server it is cancelled.
  const abort = new AbortController();
  try {
    await call(
      { name: 'sleep', arguments: { ms: 60000 } },
      { signal: abort.signal, timeout, onprogress: () => abort.abort('the test stops waiting') },
    );
    summary.cancelled = 'answered';
  } catch (e) {
    summary.cancelled = 'rejected';
  }

  // A slow call that asked for progress hears from the server until its
  // reply arrives on the stream.
  const progress = [];
  const slow = await call(
    { name: 'sleep', arguments: { ms: 1500 } },
    { timeout, onprogress: (p) => progress.push(p), resetTimeoutOnProgress: true },
  );
  summary.streamed = { content: slow.content, progress };

  await client.close();
} catch (e) {
  summary.error = e.stack || e.message;
}
summary.sent = sent;
summary.messages = seen;
// Ends once the summary is written: a pipe takes a large one in several
// writes, which an immediate exit would cut short.
process.stdout.write(JSON.stringify(summary) + '\n', () => process.exit(0));
