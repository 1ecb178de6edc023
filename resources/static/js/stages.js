// The program's stage table, read once: the chain order, the stages each is built on, the asset
// kinds of each stage, the stages with a workflow, and the generation, text and retired stages.
import { api } from './api.js';

let loading = null;

export class StageTable {
  constructor(rows) {
    this.rows = rows;
    this.byName = new Map(rows.map((r) => [r.name, r]));
    // "setup" and the stages after it, in chain order
    this.chain = rows
      .filter((r) => r.order >= 0)
      .sort((a, b) => a.order - b.order)
      .map((r) => r.name);
  }

  row(stage) {
    return this.byName.get(stage) || {};
  }

  // The asset kinds a stage makes, its own first; a stage with kinds has an asset board.
  kinds(stage) {
    return this.row(stage).kinds || [];
  }

  // The stages a stage is built on.
  inputs(stage) {
    return this.row(stage).inputs || [];
  }

  // Whether another stage is built on the stage (a new result of it may take later work away).
  feeds(stage) {
    return this.rows.some((r) => (r.inputs || []).includes(stage));
  }

  // Whether the stage's output is its assets (no text to edit).
  isGeneration(stage) {
    return !!this.row(stage).generation;
  }

  // Whether the stage is no longer run (confirmed together with the stage before it).
  isRetired(stage) {
    return !!this.row(stage).retired;
  }

  // The stages whose runs select a workflow, in table order; retired stages run no more.
  workflowStages() {
    return this.rows.filter((r) => r.task_type && !r.retired).map((r) => r.name);
  }
}

// The table; a failed read is tried again on the next call.
export function loadStages() {
  if (!loading)
    loading = api('/api/stages')
      .then((r) => new StageTable(r.stages || []))
      .catch((e) => {
        loading = null;
        throw e;
      });
  return loading;
}
