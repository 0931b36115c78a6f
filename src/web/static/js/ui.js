// The UI kit pages import: one import for everything a page draws with. Each
// part lives in its own module, which lists its exports with their signatures:
//   js/dom.js       h, icon, spinner, safeUrl, uid, listen, timer, serial,
//                   patchList, activate
//   js/overlays.js  toast, openModal, openDrawer, closeOverlays, confirmDialog
//   js/forms.js     field, input, textarea, select, num, str, passwordInput,
//                   switchControl, segmented, button, busy
//   js/widgets.js   badge, dot, bar, liveLine, emptyState, skeleton, kpi,
//                   pageTitle, card, secret, maskSecrets
// The context a page's render(container, ctx, params) gets is described in
// js/state.js.
//
// Tones: ok warn danger info run mute. CSS vocabulary of app.css for pages:
//   layout   .page (page root)  .page-grid (2 columns: .span-2 spans both)  .grid-2
//            .kpis (4 tiles)  .stack (column, gap)  .row (wrap, centred, gap)
//            .spacer (flex 1)  .toolbar (filters line)  .form-grid (2 columns of .field)
//   card     .card  .card-head .card-title .card-sub .card-actions  .card-body  .card-foot
//   lists    .list > .list-row (.clickable for rows that open something; button.list-main is reset)
//            .list-main .list-title .list-meta (dot-separated) .list-side (right column)
//            .kv (<dl>: dt/dd pairs)  .chips > .chip (.tone-*)  .crumbs (breadcrumbs)
//   text     .muted .small .mono .nowrap .ellipsis (one line) .prewrap (keep \n)
//            .text-ok .text-warn .text-danger  .count-line (muted count above lists)
//   controls .btn (.primary .danger .danger-ghost .quiet .sm .icon-only)  .input  .search
//            .field .hint .check (checkbox + label line)  .seg  .switch  .pw
//   others   .badge .dot .bar .empty .skel .kpi .log (.log-line .t .err .warn .ok)
//            .ring (donut: style --p: 0-100)  .note (soft info box, .tone-*)

export * from './dom.js';
export * from './overlays.js';
export * from './forms.js';
export * from './widgets.js';
