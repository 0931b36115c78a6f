import { api } from './api.js';

const main = document.getElementById('app');
api('GET', '/api/auth/status')
  .then((s) => {
    const p = document.createElement('p');
    p.textContent = s && s.authenticated ? '已登录' : '请登录';
    main.append(p);
  })
  .catch(() => {});
