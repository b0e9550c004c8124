// Loads the official MCP SDK packages (and their neighbours) from the
// node_modules folder named by $TAVIK_PEERS_MODULES, for the test clients.
//
//   const { Client } = await load('@modelcontextprotocol/sdk/client/index.js');
import fs from 'node:fs';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

// ESM ignores NODE_PATH: resolve a package's export by hand, with the
// conditions Node uses for imports.
function pick(target) {
  if (typeof target === 'string') return target;
  if (Array.isArray(target)) return target.map(pick).find(Boolean) ?? null;
  if (target && typeof target === 'object')
    for (const c of ['node', 'import', 'default']) if (c in target) {
      const found = pick(target[c]);
      if (found) return found;
    }
  return null;
}

export async function load(spec) {
  const parts = spec.split('/');
  const name = parts.slice(0, 2).join('/');
  const sub = parts.slice(2).join('/');
  const dir = path.join(process.env.TAVIK_PEERS_MODULES, name);
  const pkg = JSON.parse(fs.readFileSync(path.join(dir, 'package.json'), 'utf8'));
  const key = sub ? `./${sub}` : '.';
  let target = null;
  if (pkg.exports && key in pkg.exports) target = pick(pkg.exports[key]);
  if (!target && pkg.exports)
    for (const [pattern, t] of Object.entries(pkg.exports)) {
      const star = pattern.indexOf('*');
      if (star < 0) continue;
      const [pre, post] = [pattern.slice(0, star), pattern.slice(star + 1)];
      if (key.startsWith(pre) && key.endsWith(post)) {
        target = pick(t)?.replace('*', key.slice(pre.length, key.length - post.length));
        break;
      }
    }
  if (!target) throw new Error(`${name} does not export ${key}`);
  return import(pathToFileURL(path.join(dir, target)).href);
}
