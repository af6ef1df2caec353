// Runtime catalogues for the scenarios, made from the installation's own
// runtime folders as the product's Linux catalogue is made from the
// distribution's packages: a folder is moved out of bin/ (so the agent no
// longer finds it installed), zipped with its links followed, and offered
// at the product site's /binaries-remote.json with its checksum and size.

import { spawnSync } from 'node:child_process'
import { createHash } from 'node:crypto'
import { mkdirSync, readFileSync, renameSync } from 'node:fs'
import { join } from 'node:path'

// Moves bin/<id> of the installation out and archives it; returns the
// catalogue entry (its address on the scenario's site) and the archive.
export function archiveRuntime(ctx, id, { kind, engine, version }) {
  const src = join(ctx.tmp, 'runtime-sources', id)
  mkdirSync(join(ctx.tmp, 'runtime-sources'), { recursive: true })
  renameSync(join(ctx.root, 'bin', id), src)
  const zip = join(ctx.tmp, 'runtime-sources', `${id}.zip`)
  const r = spawnSync('zip', ['-q', '-r', zip, '.'], { cwd: src, encoding: 'utf8' })
  if (r.status !== 0) throw new Error(`zip ${id}: ${r.stderr || r.error}`)
  const bytes = readFileSync(zip)
  const entry = {
    id,
    kind,
    engine,
    version,
    sourceUrl: `${ctx.site.origin}/archives/${id}.zip`,
    checksum: createHash('sha256').update(bytes).digest('hex'),
    sizeBytes: bytes.length,
  }
  return { entry, bytes }
}

// Serves the entries as the official catalogue and each archive at its
// address. An archive waits for `gates[id]` when the scenario set one, so
// its installation job stays running until the scenario lets it go.
export function publishCatalogue(ctx, archives, gates = {}) {
  ctx.site.routes.set('/binaries-remote.json', (_req, res) => {
    res.writeHead(200, { 'Content-Type': 'application/json' }).end(JSON.stringify(archives.map((a) => a.entry)))
  })
  for (const a of archives) {
    ctx.site.routes.set(`/archives/${a.entry.id}.zip`, async (_req, res) => {
      if (gates[a.entry.id]) await gates[a.entry.id]
      res.writeHead(200, { 'Content-Type': 'application/zip', 'Content-Length': a.bytes.length }).end(a.bytes)
    })
  }
}

// A promise with its resolve function, to hold an archive back.
export function gate() {
  let open
  const promise = new Promise((r) => (open = r))
  return { promise, open }
}
