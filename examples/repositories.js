'use strict';
// The repository part of the walk-through: a repository with its branches and
// refs, then a filesystem with its head and a retained snapshot.
const { NativeRepositoryClient } = require('..');

async function repositories(apiUrl) {
  const repos = new NativeRepositoryClient(apiUrl, 'example-token', null, null, null, 30);

  const created = JSON.parse((await repos.createRepo('walkthrough-repo')).json);
  console.log(`created repository ${created.repo}, clone URL ${created.url}`);
  const { branches } = JSON.parse((await repos.listBranches(created.repo)).json);
  for (const b of branches) console.log(`  branch ${b.name}  ${b.oid.slice(0, 12)}  (${b.ref_name})`);
  const { refs } = JSON.parse((await repos.listRefs(created.repo)).json);
  console.log(`  ${refs.length} ref(s): ${refs.map((r) => r.name).join(', ')}`);

  const fs = 'walkthrough-fs';
  const made = JSON.parse(await repos.createFilesystem(fs));
  console.log(`created filesystem ${fs} on branch ${made.default_branch}`);
  const head = JSON.parse((await repos.filesystemRefStatus(fs, 'main')).json);
  console.log(`  head generation ${head.generation}, snapshot ${head.resolved_commit ?? '(none yet)'}`);
  const kept = JSON.parse((await repos.retainFilesystemSnapshot(fs, 'first snapshot', 'walkthrough-1')).json);
  console.log(`  kept snapshot ${kept.snapshot_id.slice(0, 12)}… (${kept.snapshot_class}): ${kept.message}`);
  const { snapshots } = JSON.parse((await repos.listFilesystemSnapshots(fs)).json);
  console.log(`  ${snapshots.length} permanent snapshot(s)`);

  await repos.deleteFilesystem(fs);
  await repos.deleteRepo(created.repo);
  console.log('deleted the filesystem and the repository');
}

module.exports = { repositories };
