// Managed servers: cards with test, re-trust and delete, and the add/edit form.
import { post, put, del } from '../api.js';
import { serverStatus, iso } from '../format.js';
import {
  h, icon, toast, button, openDrawer, confirmDialog, busy, badge, emptyState, skeleton, pageTitle,
  field, input, textarea, passwordInput, segmented, num, str, secret, uid,
} from '../ui.js';

const HINTS = {
  generic: {
    cred: '通用主机只用 SSH：密码或私钥至少填一个。',
    db: '填这个数据库账号自己的密码（MySQL / PostgreSQL）。留空则用服务器上的 .my.cnf 或 socket 免密登录。',
  },
  bt: {
    cred: '用 SSH 直连时，密码或私钥至少填一个。',
    db: '宝塔的 MySQL root 密码。留空时程序会先读面板记录，再试服务器上的 /root/.my.cnf 免密导出；都拿不到就会提示数据库备份失败。密码走 SSH 传给客户端，不写在命令行里。',
  },
};
const MODE_HINT = {
  generic: '通用 Linux 没有面板 API，只能 SSH 直连。',
  api: '面板 API 只需要面板地址和密钥，不用开 SSH 端口。适合不想暴露 SSH 的机器。',
  ssh: 'SSH 直连最快，也是面板 API 不可用时的退路。',
};

const RETYPE_MESSAGE = '修改了地址，请重新填写密码或密钥';
const RETYPE_HINT = '地址已修改，需要重新填写密码或密钥';

// Which stored secrets an edit asks for again. They go to the stored
// address, so once the address, SSH port, SSH user or panel address differs
// the service refuses the change unless they are typed again (values
// compared as it stores them). `v` holds the form's values, `sv` the stored
// server.
function secretsToRetype(v, sv) {
  const sshMoved = v.host !== sv.host || v.sshPort !== (sv.sshPort || 22) || v.sshUser !== (sv.sshUser || 'root');
  const panelMoved = v.panelUrl !== '' && v.panelUrl !== (sv.panelUrl || '');
  return {
    ssh: v.mode === 'ssh' && sshMoved && !!(sv.hasPassword || sv.hasKey),
    db: v.mode === 'ssh' && sshMoved && !!sv.hasDbPassword,
    panel: v.mode === 'api' && panelMoved && !!sv.hasPanelKey,
  };
}

// The first check a server form fails, or "" when it may be sent. `v` holds
// the form's values; `sv` is the stored server when editing.
function checkServer(v, sv) {
  if (!v.name) return '请填写名称';
  if (!v.host) return '请填写地址';
  if (!Number.isInteger(v.sshPort) || v.sshPort < 1 || v.sshPort > 65535) return 'SSH 端口要在 1 到 65535 之间';
  if (v.kind === 'generic' && v.mode === 'api') return '通用服务器只能通过 SSH 连接';
  if (v.mode === 'ssh' && !sv && !v.sshPassword && !v.sshKey) return 'SSH 方式需要填写密码或私钥';
  if (v.kind === 'bt' && v.mode === 'api') {
    if (!v.panelUrl) return '面板 API 方式需要填写面板地址';
    if (!v.panelKey && !(sv && sv.hasPanelKey)) return '请填写面板 API 密钥';
  }
  if (sv) {
    const need = secretsToRetype(v, sv);
    if ((need.ssh && !v.sshPassword && !v.sshKey) || (need.db && !v.dbPassword) || (need.panel && !v.panelKey)) {
      return RETYPE_MESSAGE;
    }
  }
  return '';
}

function kv(pairs) {
  return h('dl', { class: 'kv' }, pairs.filter(Boolean).map(([k, v]) => [h('dt', { text: k }), h('dd', {}, v)]));
}

export async function render(container, ctx, params) {
  let gone = false;
  const list = h('div', { class: 'grid-2 server-grid' }, [skeleton(2, 220)]);
  container.append(
    pageTitle('服务器', '装着宝塔面板或任意 Linux 的服务器。添加后可以读出它上面的网站与数据库列表。', [
      button('刷新', { icon: 'refresh', onclick: () => load(true) }),
      button('添加服务器', { icon: 'plus', variant: 'primary', onclick: () => openForm(null) }),
    ]),
    list,
  );

  async function load(manual) {
    try {
      await ctx.loadServers();
      if (!gone) draw();
    } catch (e) {
      if (gone) return;
      if (manual || !list.querySelector('.card')) list.replaceChildren(emptyState({ icon: 'alert', title: '没有加载出来', text: e.message }));
    }
  }

  function draw() {
    const servers = ctx.state.servers || [];
    if (!servers.length) {
      list.replaceChildren(emptyState({
        icon: 'server', title: '还没有服务器', text: '添加第一台服务器：填上地址，再用 SSH 账号或宝塔面板的 API 密钥连接。',
        actions: [button('添加服务器', { icon: 'plus', variant: 'primary', onclick: () => openForm(null) })],
      }));
      return;
    }
    list.replaceChildren(...servers.map(serverCard));
  }

  function serverCard(sv) {
    const generic = sv.kind === 'generic';
    const st = serverStatus(sv.status);
    const mode = sv.mode === 'api' ? '面板 API' : 'SSH';
    return h('section', { class: 'card server-card' }, [
      h('div', { class: 'card-head' }, [
        h('div', { class: 'server-icon' }, icon(generic ? 'terminal' : 'server', { size: 22 })),
        h('div', { class: 'card-titles' }, [
          h('h2', { class: 'card-title', text: sv.name }),
          h('div', { class: 'card-sub' }, secret(sv.host, { mono: true })),
        ]),
      ]),
      h('div', { class: 'row badges' }, [badge(generic ? '通用' : '宝塔', 'info'), badge(mode, 'mute'), badge(st.label, st.tone)]),
      kv([
        ['地址', secret(`${iso(sv.sshUser || 'root')}@${iso(sv.host)}:${sv.sshPort || 22}`, { mono: true })],
        ['连接方式', generic ? 'SSH（通用 Linux）' : `宝塔 · ${mode}`],
        ['备份任务', sv.jobCount ? `${sv.jobCount} 个` : '还没有'],
        ['主机密钥', sv.hostKey ? '已固定，连接时核对' : '首次连接时记录'],
        sv.statusMessage ? ['最近一次测试', secret(sv.statusMessage, { className: sv.status === 'error' ? 'text-danger' : 'text-ok' })] : null,
      ]),
      h('div', { class: 'card-foot' }, [
        sv.hostKey ? h('div', { class: 'small muted fingerprint' }, ['指纹 ', secret(sv.hostKey, { mono: true })]) : null,
        h('div', { class: 'row' }, [
          button('测试连接', { icon: 'activity', size: 'sm', onclick: (e) => test(sv, e.currentTarget) }),
          button('重新信任', { icon: 'key', size: 'sm', title: '服务器重装或更换了密钥后使用', onclick: () => retrust(sv) }),
          button('编辑', { icon: 'edit', size: 'sm', onclick: () => openForm(sv) }),
          button('删除', { icon: 'trash', size: 'sm', variant: 'danger-ghost', onclick: () => remove(sv) }),
        ]),
      ]),
    ]);
  }

  async function test(sv, btn) {
    await busy(btn, '测试中', async () => {
      try {
        const res = await post(`/api/servers/${sv.id}/test`);
        const ok = !!(res && res.ok);
        toast((res && res.message) || (ok ? '连接正常' : '连接失败'), ok ? 'ok' : 'error', { timeout: ok ? 4000 : 9000 });
      } catch (e) {
        toast(e.message, 'error');
      }
    });
    load();
  }

  async function retrust(sv) {
    const yes = await confirmDialog('重新信任这台服务器？', '用于服务器重装或更换了 SSH 密钥的情况。\n已记录的指纹会被清除，下一次连接时记录新的指纹。', '清除并重新记录');
    if (!yes) return;
    try {
      await post(`/api/servers/${sv.id}/trust-hostkey`);
      toast('已清除，下一次连接会记录新的指纹', 'ok');
      load();
    } catch (e) {
      toast(e.message, 'error');
    }
  }

  async function remove(sv) {
    const msg = `${sv.jobCount ? `它下面的 ${sv.jobCount} 个任务和运行记录会一并删除。` : ''}已经备份到本机的文件不受影响。`;
    if (!(await confirmDialog(`删除服务器「${iso(sv.name)}」？`, msg, '删除', '取消', true))) return;
    try {
      await del(`/api/servers/${sv.id}`);
      toast('已删除', 'ok');
      load();
    } catch (e) {
      toast(e.message, 'error');
    }
  }

  function openForm(sv) {
    let kind = (sv && sv.kind) || 'bt';
    let mode = (sv && sv.mode) || 'ssh';
    // The secrets' placeholders ("leave empty to keep") are markRetype's.
    const pw = passwordInput({ name: 'sshPassword', autocomplete: 'new-password' });
    const panelKey = passwordInput({ name: 'panelKey', autocomplete: 'new-password' });
    const dbPw = passwordInput({ name: 'dbPassword', autocomplete: 'new-password' });
    const kindSeg = segmented([{ value: 'bt', label: '宝塔面板' }, { value: 'generic', label: '通用 Linux' }], kind, (v) => { kind = v; sync(); }, { label: '服务器类型' });
    const modeSeg = segmented([{ value: 'ssh', label: 'SSH 直连' }, { value: 'api', label: '面板 API' }], mode, (v) => { mode = v; sync(); }, { label: '连接方式' });
    const modeField = field('连接方式', modeSeg, { hint: MODE_HINT.ssh });
    const pwField = field('SSH 密码', pw, { hint: HINTS.bt.cred, className: 'span-2' });
    const dbField = field('数据库密码（可选）', dbPw, { hint: HINTS.bt.db, className: 'span-2' });
    const keyField = field('SSH 私钥（可选）', textarea({ name: 'sshKey', rows: 4, class: 'mono', spellcheck: 'false' }),
      { hint: '整段粘贴，从 BEGIN 那一行到 END 那一行。', className: 'span-2' });
    const panelKeyField = field('面板 API 密钥', panelKey, { hint: '宝塔面板 → 面板设置 → API 接口 里获取。', className: 'span-2' });
    const hintOf = (f) => f.querySelector('.hint');
    // Shown beside the secrets an edit must type again (secretsToRetype).
    const retypeNote = () => h('p', { class: 'hint text-warn retype-hint', id: uid('h'), hidden: true, text: RETYPE_HINT });
    const sshNote = retypeNote();
    const dbNote = retypeNote();
    const panelNote = retypeNote();
    pwField.append(sshNote);
    dbField.append(dbNote);
    panelKeyField.append(panelNote);
    const sshPart = h('div', { class: 'form-grid' }, [
      field('SSH 端口', input({ name: 'sshPort', type: 'number', min: 1, max: 65535, inputmode: 'numeric', value: String((sv && sv.sshPort) || 22) })),
      field('SSH 用户', input({ name: 'sshUser', autocomplete: 'off', value: (sv && sv.sshUser) || '' }), { hint: '留空为 root。' }),
      pwField,
      keyField,
      dbField,
    ]);
    const apiPart = h('div', { class: 'form-grid' }, [
      field('面板地址', input({ name: 'panelUrl', type: 'url', autocomplete: 'off', placeholder: 'http://203.0.113.10:8888', value: (sv && sv.panelUrl) || '' }),
        { hint: '面板地址加端口，例如 http://203.0.113.10:8888。只支持 http；面板开了 HTTPS 请改用 SSH 直连。', className: 'span-2' }),
      panelKeyField,
    ]);
    const form = h('form', { class: 'stack server-form', novalidate: true, oninput: () => markRetype(), onsubmit: (e) => { e.preventDefault(); save(); } }, [
      h('div', { class: 'form-grid' }, [
        field('名称', input({ name: 'name', maxlength: 60, autocomplete: 'off', value: (sv && sv.name) || '' }), { hint: '随便起个好认的名字。', required: true }),
        field('服务器类型', kindSeg),
        field('地址', input({ name: 'host', autocomplete: 'off', spellcheck: 'false', value: (sv && sv.host) || '' }), { hint: '服务器 IP 或域名，不要带 http://。', required: true, className: 'span-2' }),
      ]),
      modeField,
      sshPart,
      apiPart,
      h('button', { type: 'submit', hidden: true, tabindex: '-1', 'aria-hidden': 'true' }),
    ]);

    function show(part, on) {
      part.hidden = !on;
      for (const el of part.querySelectorAll('input, textarea, button')) el.disabled = !on;
    }
    function sync() {
      if (kind === 'generic' && mode !== 'ssh') {
        mode = 'ssh';
        modeSeg.set('ssh');
      }
      // A plain Linux host has no panel: the choice goes, its reason stays.
      modeSeg.hidden = kind === 'generic';
      show(sshPart, mode === 'ssh');
      show(apiPart, mode === 'api');
      hintOf(pwField).textContent = HINTS[kind].cred;
      hintOf(dbField).textContent = HINTS[kind].db;
      hintOf(modeField).textContent = kind === 'generic' ? MODE_HINT.generic : MODE_HINT[mode];
      markRetype();
    }
    // A secret to type again has its note shown and no longer offers "leave
    // empty to keep" (what is not sent again is dropped). It is marked
    // required, except that of the SSH password and key only the one the
    // server signs in with is: either of them will do.
    function markRetype() {
      const need = sv ? secretsToRetype(values(), sv) : { ssh: false, db: false, panel: false };
      const mark = (f, note, on, had, required = on) => {
        const ctl = f.querySelector('input, textarea');
        ctl.required = required;
        ctl.placeholder = !on && had ? '留空则不修改' : '';
        ctl.setAttribute('aria-describedby', on ? `${hintOf(f).id} ${note.id}` : hintOf(f).id);
        const label = f.querySelector('.field-label');
        const star = label.querySelector('.req');
        if (required && !star) label.append(h('span', { class: 'req', 'aria-hidden': 'true' }, ' *'));
        if (!required && star) star.remove();
        note.hidden = !on;
      };
      const usesKey = !!(sv && sv.hasKey && !sv.hasPassword);
      mark(pwField, sshNote, need.ssh, sv && sv.hasPassword, need.ssh && !usesKey);
      mark(keyField, sshNote, need.ssh, sv && sv.hasKey, need.ssh && usesKey);
      mark(dbField, dbNote, need.db, sv && sv.hasDbPassword);
      mark(panelKeyField, panelNote, need.panel, sv && sv.hasPanelKey);
    }
    sync();

    const saveBtn = button(sv ? '保存' : '添加', { icon: 'check', variant: 'primary', onclick: () => save() });
    const drawer = openDrawer({
      title: sv ? '编辑服务器' : '添加服务器',
      subtitle: sv ? sv.name : '填好之后点「测试连接」确认能连上',
      content: form,
      actions: [button('取消', { onclick: () => drawer.close() }), saveBtn],
      wide: true,
    });

    function values() {
      return {
        name: str(form, 'name'),
        kind,
        host: str(form, 'host'),
        sshPort: str(form, 'sshPort') === '' ? 22 : num(form, 'sshPort', NaN),
        sshUser: str(form, 'sshUser') || 'root',
        mode,
        sshPassword: mode === 'ssh' ? pw.input.value : '',
        sshKey: mode === 'ssh' ? str(form, 'sshKey') : '',
        panelUrl: mode === 'api' ? str(form, 'panelUrl') : (sv && sv.panelUrl) || '',
        panelKey: mode === 'api' ? panelKey.input.value : '',
        dbPassword: mode === 'ssh' ? dbPw.input.value : '',
      };
    }

    async function save() {
      const v = values();
      const problem = checkServer(v, sv);
      if (problem) {
        toast(problem, 'error');
        return;
      }
      await busy(saveBtn, '保存中', async () => {
        try {
          if (sv) await put(`/api/servers/${sv.id}`, v);
          else await post('/api/servers', v);
          toast(sv ? '已保存' : '已添加', 'ok');
          drawer.close();
          load();
        } catch (e) {
          toast(e.message, 'error');
        }
      });
    }
  }

  const off = ctx.on('servers', () => load());
  if (ctx.state.servers && ctx.state.servers.length) draw();
  load();
  if (params.get('new') === '1') {
    history.replaceState(null, '', '#/servers');
    openForm(null);
  }
  return {
    cleanup() {
      gone = true;
      off();
    },
  };
}
