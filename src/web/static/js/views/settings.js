// Settings: the backup settings form, the offsite targets (js/targets.js),
// appearance, the access password and the about block with the update check.
import { get, post, put } from '../api.js';
import { fmtBytes, fmtDuration, fmtFull, installLabel, excludeLines } from '../format.js';
import {
  h,
  icon,
  toast,
  busy,
  field,
  input,
  textarea,
  num,
  str,
  passwordInput,
  switchControl,
  segmented,
  badge,
  card,
  pageTitle,
  skeleton,
  safeUrl,
  listen,
  timer,
} from '../ui.js';
import { targetsCard } from '../targets.js';

const DEST_HINT =
  '必须是一个专用于备份的文件夹（例如 /vol1/pelora-backup），不能是 /、/etc、/usr、/tmp 这类系统目录，也不能是整个数据卷或程序自己的数据目录——「备份文件」页会在这个目录里浏览、下载和删除。改了之后新的备份写到新目录，已有的备份不会搬过去。';

const numInput = (name, min, max) => input({ name, type: 'number', min, max, step: 1, inputmode: 'numeric' });

export async function render(container, ctx) {
  const removers = [];
  container.append(pageTitle('设置', '备份放在哪里、怎么传、留多久，以及这个界面本身的一些选项。'));
  const left = h('div', { class: 'stack' }, card({ title: '备份', sub: '存放位置与传输方式' }, skeleton(6)));
  const right = h('div', { class: 'stack' }, appearanceCard(ctx, removers), passwordCard());
  const about = card({ title: '关于' }, skeleton(4, 28));
  right.append(about);
  container.append(h('div', { class: 'page-grid' }, left, right));

  const [settingsRes] = await Promise.allSettled([ctx.loadSettings(), ctx.loadSystem()]);
  if (settingsRes.status === 'rejected') {
    left.replaceChildren(
      card({ title: '备份', sub: '存放位置与传输方式' }, h('p', { class: 'form-error' }, settingsRes.reason.message)),
    );
  } else {
    left.replaceChildren(backupCard(ctx, removers));
  }
  left.append(targetsCard(ctx, removers));
  about.replaceWith(aboutCard(ctx, removers));

  return { cleanup: () => removers.forEach((off) => off()) };
}

function backupCard(ctx, removers) {
  let dirty = false;
  const verify = switchControl(false, () => markDirty(), false, { name: 'verify' });
  const webhook = input({ name: 'webhookUrl', type: 'url', placeholder: 'https://', inputmode: 'url' });
  const testBtn = h(
    'button',
    { type: 'button', class: 'btn', onclick: testWebhook },
    icon('send', { size: 16 }),
    '发送测试通知',
  );
  const dirtyNote = h('span', { class: 'dirty', hidden: true, role: 'status' }, '有还没保存的改动');
  const saveBtn = h('button', { type: 'submit', class: 'btn primary' }, '保存设置');
  const form = h(
    'form',
    { class: 'form-grid', novalidate: true, oninput: markDirty, onsubmit: save },
    field('备份存放目录', input({ name: 'destRoot', autocomplete: 'off', spellcheck: 'false' }), {
      hint: DEST_HINT,
      required: true,
      className: 'span-2',
    }),
    field(
      '网站根目录',
      input({ name: 'siteRoot', placeholder: '/www/wwwroot', autocomplete: 'off', spellcheck: 'false' }),
      {
        hint: '面板没有给出网站路径时，按「网站根目录 / 网站名」去找。宝塔默认是 /www/wwwroot。',
        className: 'span-2',
      },
    ),
    field('同时传输数量', numInput('maxParallel', 1, 8)),
    field('传输后校验', verify, { hint: '每传完一个备份包就读一遍它的头部，确认不是坏包。' }),
    field('新任务默认保留天数', numInput('retainDays', 0, 3650)),
    field('运行记录保留天数', numInput('historyDays', 0, 3650), {
      hint: '超过的运行记录自动清理，0 表示一直留着。备份文件不受影响。',
    }),
    field('新任务默认排除规则', textarea({ name: 'defaultExcludes', rows: 4, spellcheck: 'false' }), {
      className: 'span-2',
    }),
    field('Webhook 地址', h('div', { class: 'inline-field' }, webhook, testBtn), {
      hint: '备份结束后向这个地址 POST 一段 JSON，内容是这次运行的结果。留空则不通知。',
      className: 'span-2',
    }),
    field('本机目录（offsitePrefix）', input({ name: 'offsitePrefix', autocomplete: 'off', spellcheck: 'false', class: 'mono' }), {
      hint: '这台机器的副本在每个异地存储里都放在这个目录下，几台机器共用一个存储桶时靠它分开。只能用英文字母、数字、点、下划线和短横线；留空则用主机名。',
      className: 'span-2',
    }),
    h('div', { class: 'row span-2' }, saveBtn, dirtyNote),
  );

  function fill(s) {
    const set = (name, v) => {
      form.querySelector(`[name="${name}"]`).value = v ?? '';
    };
    set('destRoot', s.destRoot);
    set('siteRoot', s.siteRoot);
    set('maxParallel', s.maxParallel || 2);
    set('retainDays', s.retainDays ?? 0);
    set('historyDays', s.historyDays ?? 90);
    set('webhookUrl', s.webhookUrl);
    set('defaultExcludes', (s.defaultExcludes || []).join('\n'));
    set('offsitePrefix', s.offsitePrefix);
    verify.set(!!s.verify);
    setDirty(false);
  }

  function setDirty(v) {
    dirty = v;
    dirtyNote.hidden = !v;
  }

  function markDirty() {
    setDirty(true);
  }

  async function save(ev) {
    ev.preventDefault();
    const destRoot = str(form, 'destRoot');
    if (!destRoot) {
      toast('请填写备份存放目录', 'error');
      return;
    }
    const body = {
      destRoot,
      siteRoot: str(form, 'siteRoot'),
      maxParallel: str(form, 'maxParallel') === '' ? 2 : num(form, 'maxParallel'),
      verify: verify.checked,
      retainDays: num(form, 'retainDays'),
      historyDays: num(form, 'historyDays'),
      webhookUrl: str(form, 'webhookUrl'),
      defaultExcludes: excludeLines(form.querySelector('[name="defaultExcludes"]').value),
      offsitePrefix: str(form, 'offsitePrefix'),
    };
    await busy(saveBtn, '保存中', async () => {
      try {
        await put('/api/settings', body);
      } catch (err) {
        toast(err.message, 'error');
        return;
      }
      toast('设置已保存', 'ok');
      setDirty(false);
      // Show what the server kept (it trims and normalises some fields).
      await ctx.loadSettings().then(
        () => fill(ctx.state.settings),
        () => {},
      );
    });
  }

  async function testWebhook() {
    const url = str(form, 'webhookUrl');
    if (!url) {
      toast('请先填写 Webhook 地址', 'error');
      return;
    }
    await busy(testBtn, '发送中', async () => {
      try {
        const res = (await post('/api/settings/test-webhook', { url })) || {};
        toast(res.message || (res.ok ? '测试通知已送达' : '发送失败'), res.ok ? 'ok' : 'error', {
          timeout: res.ok ? 4000 : 9000,
        });
      } catch (err) {
        toast(err.message, 'error');
      }
    });
  }

  fill(ctx.state.settings || {});
  // A change made elsewhere refreshes the form, but never over unsaved edits.
  removers.push(
    ctx.on('settings', () => {
      if (dirty) return;
      ctx.loadSettings().then(
        () => {
          if (!dirty) fill(ctx.state.settings || {});
        },
        () => {},
      );
    }),
  );
  return card({ title: '备份', sub: '存放位置与传输方式' }, form);
}

function appearanceCard(ctx, removers) {
  const seg = segmented(
    [
      { value: 'system', label: '跟随系统' },
      { value: 'light', label: '浅色' },
      { value: 'dark', label: '深色' },
    ],
    ctx.themeChoice() || 'system',
    (v) => ctx.setTheme(v === 'system' ? null : v),
    { label: '界面主题' },
  );
  seg.id = 'theme-choice';
  removers.push(listen(window, 'zq:theme', () => seg.set(ctx.themeChoice() || 'system')));
  return card({ title: '外观' }, field('界面主题', seg, { hint: '只记在这台设备的这个浏览器里。' }));
}

function passwordCard() {
  const current = passwordInput({ name: 'current', autocomplete: 'current-password' });
  const next = passwordInput({ name: 'next', placeholder: '至少 6 位', autocomplete: 'new-password' });
  const again = passwordInput({ name: 'again', autocomplete: 'new-password' });
  const submit = h('button', { type: 'submit', class: 'btn' }, icon('lock', { size: 16 }), '修改密码');
  const form = h(
    'form',
    { class: 'stack', novalidate: true, onsubmit: change },
    field('现在的密码', current),
    field('新密码', next),
    field('再输一次新密码', again, { hint: '改完后其它设备上的登录会失效，需要用新密码重新登录。' }),
    h('div', { class: 'row' }, submit),
  );

  async function change(ev) {
    ev.preventDefault();
    const cur = current.input.value;
    const nxt = next.input.value;
    if (!cur) return toast('请输入现在的密码', 'error');
    if ([...nxt].length < 6) return toast('新密码至少 6 位', 'error');
    if (nxt !== again.input.value) return toast('两次输入的新密码不一样', 'error');
    await busy(submit, '正在修改', async () => {
      try {
        await post('/api/auth/password', { current: cur, next: nxt });
      } catch (err) {
        toast(err.message, 'error');
        return;
      }
      form.reset();
      toast('密码已修改，其它设备上需要用新密码重新登录', 'ok', { timeout: 6000 });
    });
  }
  return card({ title: '访问密码' }, form);
}

function deviceText(dev) {
  if (!dev || !dev.label) return '—';
  let text = dev.label;
  if (dev.arch) text += ` · ${dev.arch}`;
  if (dev.package) text += ` · 对应安装包 ${dev.package}`;
  return text;
}

function aboutCard(ctx, removers) {
  const sys = ctx.state.system || {};
  let uptime = Number(sys.uptimeSec) || 0;
  const uptimeEl = h('dd', {}, sys.uptimeSec != null ? fmtDuration(uptime * 1000) : '—');
  removers.push(
    timer(() => {
      if (sys.uptimeSec == null) return;
      uptime += 60;
      uptimeEl.textContent = fmtDuration(uptime * 1000);
    }, 60000),
  );
  const kv = (k, v) => [h('dt', {}, k), v instanceof Node ? v : h('dd', {}, v)];
  const links = h('div', { class: 'links' });
  const status = h('div', { class: 'stack', id: 'update-status', 'aria-live': 'polite' });
  const checkBtn = h(
    'button',
    { type: 'button', class: 'btn sm', id: 'update-check', onclick: () => check(true) },
    icon('refresh', { size: 15 }),
    '检查更新',
  );

  async function check(byHand) {
    const run = async () => {
      if (!byHand) status.replaceChildren(h('p', { class: 'muted' }, '正在检查更新…'));
      try {
        const res = await get(byHand ? '/api/update?refresh=1' : '/api/update');
        const st = res && typeof res === 'object' ? res : {};
        showStatus(st);
        if (byHand && !st.available && !st.error) toast('已经是最新版本', 'ok');
      } catch (err) {
        status.replaceChildren(h('p', { class: 'text-danger' }, '检查更新失败：', err.message));
      }
    };
    if (byHand) {
      status.replaceChildren(h('p', { class: 'muted' }, '正在检查更新…'));
      await busy(checkBtn, '检查更新', run);
    } else await run();
  }

  function showStatus(st) {
    if (st.available) {
      const download = safeUrl(st.download);
      const notes = safeUrl(st.url);
      const skipBtn = h(
        'button',
        { type: 'button', class: 'btn sm', onclick: () => skip(st.latest, skipBtn) },
        '忽略此版本',
      );
      status.replaceChildren(
        h(
          'div',
          { class: 'row' },
          badge(`新版本 ${st.latest}`, 'warn', 'spark'),
          h('span', { class: 'muted small' }, `当前 ${st.current}`),
        ),
        st.notes ? h('div', { class: 'update-notes' }, st.notes) : null,
        h(
          'div',
          { class: 'row' },
          download
            ? h(
                'a',
                { class: 'btn sm primary', href: download, target: '_blank', rel: 'noopener noreferrer' },
                icon('download', { size: 15 }),
                `下载 ${st.package || '安装包'}`,
              )
            : null,
          notes
            ? h('a', { class: 'btn sm', href: notes, target: '_blank', rel: 'noopener noreferrer' }, '查看发布说明')
            : null,
          skipBtn,
        ),
      );
    } else if (st.skipped) {
      status.replaceChildren(h('p', {}, `已是最新版本 v${st.current}（已忽略 ${st.latest}）`));
    } else if (st.error && !st.feedUrl) {
      // This build has no update source: say so rather than blame the network.
      status.replaceChildren(h('p', {}, `当前版本 v${st.current}；${st.error}。`));
    } else if (st.error) {
      status.replaceChildren(h('p', {}, `已是最新版本 v${st.current}；上次检查没能连上更新源。`));
    } else {
      status.replaceChildren(
        h(
          'div',
          { class: 'row' },
          badge('已是最新版本', 'ok', 'check'),
          h('span', {}, `v${st.current || ctx.state.version}`),
        ),
        h('p', { class: 'muted small' }, '上次检查：', fmtFull(st.checkedAt)),
      );
    }
  }

  async function skip(version, btn) {
    await busy(btn, '忽略此版本', async () => {
      try {
        await post('/api/update/skip', { version });
        toast(`不会再提示 ${version}`, 'ok');
      } catch (err) {
        toast(err.message, 'error');
        return;
      }
      await check(false);
    });
  }

  const fillLinks = (fb) => {
    if (!fb || typeof fb !== 'object') return;
    const site = safeUrl(fb.site).replace(/\/+$/, '');
    const ext = (label, href) =>
      href
        ? h('a', { href, target: '_blank', rel: 'noopener noreferrer' }, label, icon('external', { size: 13 }))
        : null;
    const list = [
      ext('下载页', safeUrl(fb.downloads)),
      ext('项目官网', site),
      ext('发布记录', site ? `${site}/releases.html` : ''),
      h('a', { href: '#/feedback' }, '问题反馈'),
    ];
    links.replaceChildren(...list.filter(Boolean));
  };
  fillLinks(sys.feedback);
  check(false);

  return card(
    { title: '关于' },
    h(
      'div',
      { class: 'about-head' },
      h('img', { src: '/assets/logo.png', alt: '', width: 48, height: 48 }),
      h(
        'div',
        {},
        h('p', { class: 'about-name' }, '沛洛备份'),
        h('p', { class: 'muted small', id: 'about-version' }, `v${ctx.state.version}`),
      ),
    ),
    h('p', { class: 'muted' }, '把网站和数据库，稳稳地备份到自己的设备上。'),
    h(
      'dl',
      { class: 'kv', style: 'margin-top:16px' },
      kv('安装方式', installLabel(sys.install)),
      kv('运行设备', deviceText(sys.device)),
      kv('运行环境', sys.platform ? `${sys.platform}${sys.build ? ` · ${sys.build}` : ''}` : '—'),
      kv('已运行', uptimeEl),
      kv('启动于', fmtFull(sys.startedAt)),
      kv('内存占用', fmtBytes(sys.heapBytes)),
    ),
    h(
      'div',
      { class: 'update-box' },
      h(
        'div',
        { class: 'row' },
        h('h3', { class: 'card-title' }, '版本更新'),
        h('span', { class: 'spacer' }),
        checkBtn,
      ),
      status,
    ),
    links,
  );
}
