// Shows the application version in the element with id "version".
(function () {
  var token = new URLSearchParams(location.search).get('token') || '';
  fetch('/api/app_version', { headers: { 'X-Access-Token': token } })
    .then(function (r) { return r.json(); })
    .then(function (j) { document.getElementById('version').textContent = j.version; })
    .catch(function () { document.getElementById('version').textContent = '未知'; });
})();
