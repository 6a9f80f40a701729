// The npm onvif client against the appliance: one "key value" line per
// result. Arguments: host, user, password.
const onvif = require('onvif');
const [host, user, password] = process.argv.slice(2);
const out = (key, value) => console.log(key + ' ' + value);
const call = (cam, name, ...args) => new Promise((resolve) => {
  cam[name](...args, (err, result) => resolve({err, result}));
});

const cam = new onvif.Cam({hostname: host, username: user, password: password, port: 80, timeout: 15000},
  async function (err) {
    if (err) { out('connect', 'error ' + err.message); process.exit(1); }
    out('connect', 'ok');
    for (const p of this.profiles) {
      const r = p.videoEncoderConfiguration.resolution;
      out('profile', p.$.token + ' ' + r.width + 'x' + r.height);
    }
    let r = await call(this, 'getDeviceInformation');
    out('information', r.err ? 'error ' + r.err.message :
      r.result.manufacturer + '|' + r.result.model + '|' + r.result.serialNumber);
    r = await call(this, 'getHostname');
    out('hostname', r.err ? 'error ' + r.err.message : r.result.name);
    r = await call(this, 'getScopes');
    out('scopes', r.err ? 'error ' + r.err.message : r.result.map((s) => s.scopeItem).join(' '));
    r = await call(this, 'setScopes', ['onvif://www.onvif.org/name/lobby7']);
    out('setScopes', r.err ? 'error ' + r.err.message : 'ok');
    r = await call(this, 'getHostname');
    out('hostname-after', r.err ? 'error ' + r.err.message : r.result.name);
    r = await call(this, 'setSystemDateAndTime',
      {dateTimeType: 'Manual', dateTime: new Date(Date.UTC(2024, 2, 9, 7, 5, 0)), daylightSavings: false});
    out('setSystemDateAndTime', r.err ? 'error ' + r.err.message : 'ok');
    for (const p of this.profiles) {
      r = await call(this, 'getStreamUri', {protocol: 'RTSP', profileToken: p.$.token});
      out('uri', p.$.token + ' ' + (r.err ? 'error ' + r.err.message : r.result.uri));
    }
    r = await call(this, 'getSnapshotUri', {profileToken: 'VuskProfile0'});
    out('snapshot', r.err ? 'error ' + r.err.message : 'uri ' + JSON.stringify(r.result));
    r = await call(this, 'getHostname');
    out('still-answering', r.err ? 'error ' + r.err.message : r.result.name);
    process.exit(0);
  });
cam.on('error', (e) => out('event-error', e));
