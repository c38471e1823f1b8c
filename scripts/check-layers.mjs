#!/usr/bin/env node
// Fails when a component includes a header of a component it does not declare
// as a dependency, or declares one that comes after it in the build order of
// src/CMakeLists.txt (a dependency that runs upward).
//
// A component is what src/**/CMakeLists.txt declares with mno_component(NAME
// SOURCES ... DEPS ...). A header belongs to the component whose sources hold
// the .cpp of the same name, else to the one component of its directory.
// Usage: node scripts/check-layers.mjs [repository root]
import fs from 'node:fs';
import path from 'node:path';

const root = path.resolve(process.argv[2] ?? path.join(import.meta.dirname, '..'));
const src = path.join(root, 'src');

// The build order: the directories of src/CMakeLists.txt's foreach list.
const top = fs.readFileSync(path.join(src, 'CMakeLists.txt'), 'utf8');
const list = /foreach\(dir\s+([^)]*)\)/.exec(top);
if (!list) throw new Error('src/CMakeLists.txt: no foreach(dir ...) list of components');
const order = list[1].split(/\s+/).filter(Boolean);

// Every component with its directory, sources and declared dependencies.
const components = new Map();  // name -> { dir, rank, sources: Set, deps: [] }
order.forEach((dir, rank) => {
  const text = fs.readFileSync(path.join(src, dir, 'CMakeLists.txt'), 'utf8');
  for (const m of text.matchAll(/mno_component\(\s*(\w+)([^)]*)\)/g)) {
    const words = m[2].split(/\s+/).filter(Boolean);
    const sources = new Set();
    const deps = [];
    let into = null;
    for (const w of words) {
      if (w === 'SOURCES') into = sources;
      else if (w === 'DEPS') into = deps;
      else if (into === sources) sources.add(path.basename(w).replace(/\.cpp(\.in)?$/, ''));
      else if (into === deps) deps.push(w.replace(/^mno_/, ''));
    }
    components.set(m[1], { dir, rank, sources, deps });
  }
});

// The component a file of src/ belongs to.
function owner(rel) {
  const dir = path.dirname(rel);
  const base = path.basename(rel).replace(/\.(h|cpp)$/, '');
  const inDir = [...components.entries()].filter(([, c]) => c.dir === dir);
  if (inDir.length === 0) return null;
  const bySource = inDir.find(([, c]) => c.sources.has(base));
  return (bySource ?? (inDir.length === 1 ? inDir[0] : null))?.[0] ?? null;
}

const problems = [];
for (const [name, c] of components) {
  for (const dep of c.deps) {
    const d = components.get(dep);
    if (!d) continue;  // a library from outside the project (mno_options, mno_deps)
    if (d.rank > c.rank || (d.rank === c.rank && dep !== name && d.dir !== c.dir)) {
      problems.push(`${c.dir}/CMakeLists.txt: ${name} depends on ${dep}, which comes after it in src/CMakeLists.txt`);
    }
  }
}

function walk(dir) {
  const out = [];
  for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
    const p = path.join(dir, e.name);
    if (e.isDirectory()) out.push(...walk(p));
    else if (/\.(h|cpp)$/.test(e.name)) out.push(p);
  }
  return out;
}

for (const file of walk(src)) {
  const rel = path.relative(src, file);
  const from = owner(rel);
  if (from === null) continue;  // main.cpp, the precompiled header
  const allowed = new Set([from, ...components.get(from).deps]);
  const lines = fs.readFileSync(file, 'utf8').split('\n');
  lines.forEach((line, i) => {
    const m = /^\s*#\s*include\s+"([^"]+)"/.exec(line);
    if (!m || !fs.existsSync(path.join(src, m[1]))) return;
    const to = owner(m[1]);
    if (to === null || allowed.has(to)) return;
    const why = components.get(to).rank > components.get(from).rank ? ' (upward)' : '';
    problems.push(`src/${rel}:${i + 1}: ${from} includes ${m[1]} of ${to}${why}, not among its DEPS`);
  });
}

if (problems.length > 0) {
  for (const p of problems) console.error(p);
  console.error(`${problems.length} layering problem(s)`);
  process.exit(1);
}
console.log(`layers: ${components.size} components, every include declared`);
