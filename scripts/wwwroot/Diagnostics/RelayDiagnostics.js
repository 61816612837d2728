// The diagnostics page's script (QRNRelay): the page links it as "Diagnostics/RelayDiagnostics.js" of the
// server root. Without it the page's sections stay closed.

// Opens a closed section and closes an open one; its toggle shows "-" while it is open, "+" while closed.
function toggle_visibility(id) {
  var section = document.getElementById(id);
  if (!section)
    return;
  var body = section.getElementsByClassName('settingsectionbody')[0];
  var toggle = section.getElementsByClassName('togglecontrol')[0];
  if (!body)
    return;
  var opening = body.style.display == 'none';
  body.style.display = opening ? 'block' : 'none';
  if (toggle && toggle.firstChild && toggle.firstChild.nodeType == 3)
    toggle.firstChild.nodeValue = toggle.firstChild.nodeValue.replace(/^[+-] /, opening ? '- ' : '+ ');
}

// The page's "Empty Query Queues" button: the relay's own action, with the page's form token; done (when
// given) is called with the status and the answer's text, else the answer is shown.
function queryChannelEmptyQueues(done) {
  var token = document.getElementById('rdt');
  var request = new XMLHttpRequest();
  request.open('GET', '../../cleanQC' + (token ? '?rdt=' + encodeURIComponent(token.value) : ''));
  request.onload = function () {
    if (done)
      done(request.status + ' ' + request.responseText);
    else
      window.alert(request.responseText);
  };
  request.send();
}
