// Page texts in Japanese and English, and the wording of the server's warning and error codes.
const TEXTS = {
  ja: {
    'status.ok': '受信中', 'status.nosignal': '無信号', 'status.offline': '切断',
    'offline.text': 'サーバーに接続できません。再接続を試みています…',
    'btn.start': '開始', 'btn.stop': '停止', 'btn.reset': 'リセット', 'btn.apply': '適用',
    'btn.save': '保存', 'btn.light': 'ライトモード',
    'tab.monitor': 'モニター', 'tab.control': 'テスト信号・テンポ・プリセット', 'tab.settings': '設定',
    'run.on': '計測中', 'run.off': '停止中',
    'beat.detected': '検出', 'beat.confidence': '信頼度',
    'meta.device': 'デバイス', 'meta.target': 'ターゲット',
    'sender.connected': '接続中', 'sender.off': '未接続',
    'ts.title': 'テスト信号', 'ts.enabled': 'テスト信号を使う', 'ts.kind': '種類',
    'ts.sine': 'サイン', 'ts.sweep': 'スイープ', 'ts.kick': 'キック', 'ts.pink': 'ピンクノイズ',
    'ts.silence': '無音', 'ts.freq': '周波数 Hz', 'ts.level': 'レベル dBFS', 'ts.sweep_s': 'スイープ秒',
    'ts.kick_bpm': 'キック BPM',
    'bpm.title': 'テンポ', 'bpm.tap': 'タップ', 'bpm.set': '設定', 'bpm.sync': '頭合わせ',
    'bpm.adopt': '検出値を採用', 'bpm.bpb': '拍子', 'bpm.auto': '自動検出', 'bpm.source': '検出系統',
    'bpm.pulse': 'パルス ms', 'bpm.decay': 'ヒット減衰 ms',
    'preset.title': 'プリセット', 'preset.name': 'プリセット名', 'preset.save': '現在の設定を保存',
    'preset.load': '読込', 'preset.delete': '削除', 'preset.empty': 'プリセットはありません',
    'set.input': 'デバイスと系統', 'set.device': '入力デバイス', 'set.rescan': '再検索',
    'set.group_count': '系統数', 'set.groups': '系統', 'set.name': '名前', 'set.gain': 'ゲイン dB',
    'set.band': '帯域', 'set.band_lo': '下限 Hz', 'set.band_hi': '上限 Hz', 'set.calibrate': 'キャリブレーション',
    'set.meter': 'メーター', 'set.target_lufs': 'ターゲット LUFS', 'set.tp_limit': 'TP 上限 dBTP',
    'set.tp_hold': 'オーバー保持 秒', 'set.inf_text': '−∞ の表示', 'set.auto_start': '起動時に計測開始',
    'set.bars': 'バー', 'set.smooth': 'スムージング ms', 'set.fall_ms': '下降 ms', 'set.fall_db_s': 'ピーク下降 dB/s',
    'set.hold_s': 'ピーク保持 秒', 'set.output': 'DataLinq 出力', 'set.host': 'ホスト', 'set.port': 'ポート',
    'set.rate': '送信レート Hz', 'set.saved': '保存しました', 'set.no_device': '（未選択）',
    'band.full': '全帯域', 'band.low': '低域', 'band.mid': '中域', 'band.high': '高域', 'band.custom': 'カスタム',
    'group.default': '系統 {n}', 'group.main': 'メイン',
    'warn.no_device_selected': '入力デバイスを選んでください（設定タブ → デバイスと系統）',
    'warn.device_open_failed': '入力デバイスを開けません: {error}',
    'warn.device_missing': '入力デバイス（{device}）が見つかりません。挿し直すと自動でつなぎ直します',
    'warn.channel_missing': '系統 {n}: 入力 {missing} はありません（このデバイスは {device_channels}ch）',
    'warn.no_signal': '音声が届いていません（デバイスが抜かれた可能性）。再接続を試みます',
    'warn.block_error': '音声処理でエラーが発生しました: {error}',
    'warn.startup_failed': '音声・送信を開始できませんでした: {error}',
    'sender.connect_failed': '接続できません {host}:{port} ({error})',
    'sender.stalled': '送信の詰まり（相手が受け取らない）。再接続します',
    'sender.disconnected': '切断されました: {error}',
    'sender.frame_error': 'フレームを作れません: {error}',
    'calibrated': '系統 {n} のゲインを {gain} dB にしました',
    'loaded': 'プリセット「{name}」を読み込みました',
  },
  en: {
    'status.ok': 'Receiving', 'status.nosignal': 'No signal', 'status.offline': 'Offline',
    'offline.text': 'Cannot reach the server. Reconnecting…',
    'btn.start': 'Start', 'btn.stop': 'Stop', 'btn.reset': 'Reset', 'btn.apply': 'Apply',
    'btn.save': 'Save', 'btn.light': 'Light mode',
    'tab.monitor': 'Monitor', 'tab.control': 'Test signal · Tempo · Presets', 'tab.settings': 'Settings',
    'run.on': 'measuring', 'run.off': 'stopped',
    'beat.detected': 'detected', 'beat.confidence': 'confidence',
    'meta.device': 'Device', 'meta.target': 'Target',
    'sender.connected': 'connected', 'sender.off': 'not connected',
    'ts.title': 'Test signal', 'ts.enabled': 'Use the test signal', 'ts.kind': 'Kind',
    'ts.sine': 'Sine', 'ts.sweep': 'Sweep', 'ts.kick': 'Kick', 'ts.pink': 'Pink noise',
    'ts.silence': 'Silence', 'ts.freq': 'Frequency Hz', 'ts.level': 'Level dBFS', 'ts.sweep_s': 'Sweep s',
    'ts.kick_bpm': 'Kick BPM',
    'bpm.title': 'Tempo', 'bpm.tap': 'Tap', 'bpm.set': 'Set', 'bpm.sync': 'Sync',
    'bpm.adopt': 'Adopt detected', 'bpm.bpb': 'Beats per bar', 'bpm.auto': 'Auto detect',
    'bpm.source': 'Source group', 'bpm.pulse': 'Pulse ms', 'bpm.decay': 'Hit decay ms',
    'preset.title': 'Presets', 'preset.name': 'Preset name', 'preset.save': 'Save current settings',
    'preset.load': 'Load', 'preset.delete': 'Delete', 'preset.empty': 'No presets',
    'set.input': 'Device and groups', 'set.device': 'Input device', 'set.rescan': 'Rescan',
    'set.group_count': 'Groups', 'set.groups': 'Groups', 'set.name': 'Name', 'set.gain': 'Gain dB',
    'set.band': 'Band', 'set.band_lo': 'Low Hz', 'set.band_hi': 'High Hz', 'set.calibrate': 'Calibrate',
    'set.meter': 'Meter', 'set.target_lufs': 'Target LUFS', 'set.tp_limit': 'TP limit dBTP',
    'set.tp_hold': 'Over hold s', 'set.inf_text': 'Text for −∞', 'set.auto_start': 'Start measuring at launch',
    'set.bars': 'Bars', 'set.smooth': 'Smoothing ms', 'set.fall_ms': 'Fall ms', 'set.fall_db_s': 'Peak fall dB/s',
    'set.hold_s': 'Peak hold s', 'set.output': 'DataLinq output', 'set.host': 'Host', 'set.port': 'Port',
    'set.rate': 'Send rate Hz', 'set.saved': 'Saved', 'set.no_device': '(none)',
    'band.full': 'Full', 'band.low': 'Low', 'band.mid': 'Mid', 'band.high': 'High', 'band.custom': 'Custom',
    'group.default': 'Group {n}', 'group.main': 'Main',
    'warn.no_device_selected': 'Choose an input device (Settings → Device and groups)',
    'warn.device_open_failed': 'Cannot open the input device: {error}',
    'warn.device_missing': 'Input device ({device}) not found. It reconnects by itself when plugged in again',
    'warn.channel_missing': 'Group {n}: input {missing} does not exist (this device has {device_channels} ch)',
    'warn.no_signal': 'No audio arrives (the device may have been unplugged). Reconnecting',
    'warn.block_error': 'Audio processing failed: {error}',
    'warn.startup_failed': 'Could not start audio or outputs: {error}',
    'sender.connect_failed': 'Cannot connect to {host}:{port} ({error})',
    'sender.stalled': 'Sending stalled (the receiver does not read). Reconnecting',
    'sender.disconnected': 'Disconnected: {error}',
    'sender.frame_error': 'Cannot build the frame: {error}',
    'calibrated': 'Group {n} gain set to {gain} dB',
    'loaded': 'Loaded preset "{name}"',
  },
};

let lang = 'ja';

export function setLanguage(l) { lang = TEXTS[l] ? l : 'ja'; document.documentElement.lang = lang; }
export function language() { return lang; }

export function t(key, args = {}) {
  const s = TEXTS[lang][key] ?? TEXTS.ja[key] ?? key;
  return s.replace(/\{(\w+)\}/g, (_, k) => (args[k] ?? '').toString());
}

// Fills every element that names a text key.
export function applyTexts(root = document) {
  for (const el of root.querySelectorAll('[data-i18n]')) el.textContent = t(el.dataset.i18n);
  for (const el of root.querySelectorAll('[data-i18n-title]')) el.title = t(el.dataset.i18nTitle);
  for (const el of root.querySelectorAll('[data-i18n-placeholder]')) el.placeholder = t(el.dataset.i18nPlaceholder);
}

// The engine sends a code with arguments beside its Japanese text; the page words it itself.
export function warningText(code, args, fallback) {
  if (!code) return fallback || '';
  if (code === 'channel_missing' && Array.isArray(args?.groups)) {
    return args.groups.map(g => t('warn.channel_missing',
      { n: g.n, missing: (g.missing || []).join('/'), device_channels: g.device_channels })).join(' / ');
  }
  const key = 'warn.' + code;
  return TEXTS.ja[key] ? t(key, args || {}) : (fallback || code);
}

export function senderText(code, args, fallback) {
  if (!code) return '';
  const key = 'sender.' + code;
  return TEXTS.ja[key] ? t(key, args || {}) : (fallback || code);
}
