// The counts of a stage's assets as its board shows them, one per card: an old image kept while
// its new one is made counts as it stands on its card (its crops too), and a shot whose clip
// record was deleted counts as missing. {total, confirmed, generated, generating, failed, missing}
export function cardCounts(snap, stage, kinds, missing = 0) {
  const grouped = (snap && snap.assets_grouped) || {};
  const kept = ((snap && snap.kept) || {})[stage] || [];
  const assets = kinds.flatMap((k) => grouped[k] || []);
  const live = new Set(assets.map((a) => a.asset_id));
  const old = new Map(kept.filter((k) => !(k.extra || {}).is_view_crop).map((k) => [k.asset_id, k]));
  const c = { total: missing, confirmed: 0, generated: 0, generating: 0, failed: 0, missing };
  const shown = (state) => {
    c.total += 1;
    if (state === 'confirmed') c.confirmed += 1;
    else if (state === 'generated') c.generated += 1;
    else if (state === 'failed') c.failed += 1;
  };
  for (const a of assets) {
    const k = old.get(a.asset_id);
    shown(k ? k.state : a.state);
    if (a.state === 'queued' || a.state === 'generating') c.generating += 1;
  }
  for (const k of kept) if ((k.extra || {}).is_view_crop && !live.has(k.asset_id) && live.has((k.extra || {}).parent_asset_id)) shown(k.state);
  return c;
}
