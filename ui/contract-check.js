// The contract check script of a check page: compares the contract snapshot script with what
// the backend answers. The window's page (index.html) loads neither; a check page loads
// contract.generated.js first and has the elements check-contract, status and output.
(function () {
  'use strict';

  async function checkContract() {
    const status = document.getElementById('status');
    const output = document.getElementById('output');
    try {
      const snapshot = window.NRV_QUORL_CONTRACT;
      if (!snapshot || snapshot.schemaVersion !== 1) throw new Error('Contract snapshot is not loaded');
      const shell = window.__NRV_SHELL__;
      const [app, contract] = await Promise.all([
        shell.invoke('app_info', {}),
        shell.invoke('contract_info', {}),
      ]);
      if (!contract || contract.schemaVersion !== snapshot.schemaVersion) {
        throw new Error('Backend contract version mismatch');
      }
      status.textContent = app.productName + ' ' + app.version;
      output.textContent = JSON.stringify({ app, contract }, null, 2);
    } catch (e) {
      status.textContent = 'contract check failed';
      output.textContent = e && typeof e.message === 'string' ? e.message : String(e);
    }
  }

  window.checkContract = checkContract;
  const button = document.getElementById('check-contract');
  if (button) button.addEventListener('click', checkContract);
})();
