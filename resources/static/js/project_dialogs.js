// The open project's own dialogs: its title, its removal, its generation settings, and the
// exports and the outline import, after which the page redraws what they changed.
import { api } from './api.js';
import { $, busy, confirmDialog, promptDialog, toast } from './dom.js';

export class ProjectDialogs {
  constructor(view) {
    this.view = view;
  }

  async rename() {
    // the dialog stays open until the program took the title; an empty one is refused at the field
    const title = await promptDialog('重命名项目', '新标题', this.view.project.meta.title || '', false, async (text) => {
      if (!text.trim()) return '请填写新标题';
      await api(`${this.view.base()}/rename`, { body: { title: text } });
      return null;
    });
    if (title === null) return;
    this.view.project.meta.title = title;
    const h = $('#project-title', this.view.host);
    h.textContent = h.title = title || this.view.pid;
    if (this.view.hooks.onRenamed) await this.view.hooks.onRenamed();
  }

  async remove() {
    if (!(await confirmDialog('删除项目', `确定删除项目“${this.view.project.meta.title || this.view.pid}”？项目文件夹将被删除。`, '删除', true))) return;
    await api(this.view.base(), { method: 'DELETE' });
    toast('项目已删除', 'ok');
    if (this.view.hooks.onDeleted) await this.view.hooks.onDeleted();
  }

  async openSettings() {
    const mod = await import('./project_settings.js');
    await mod.openSettings(this.view.pid);
  }

  async openExports() {
    const mod = await import('./exports.js');
    await mod.openExports(this.view.pid, this.exportHooks());
  }

  async openImport() {
    const mod = await import('./exports.js');
    await mod.openImport(this.view.pid, this.exportHooks());
  }

  // What the page redraws after a join or an import in the dialogs.
  exportHooks() {
    return {
      onJoined: () => {
        if (this.view.stage === 'final_delivery') this.view.output.redraw();
      },
      onImported: () =>
        busy(null, async () => {
          await this.view.refreshChain();
          if (this.view.snapshot) this.view.takeSnapshot(await api(`${this.view.base()}/pipeline`));
          await this.view.showStage('prompt_overview');
        }),
    };
  }
}
