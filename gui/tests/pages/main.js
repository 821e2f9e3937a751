// Records whether the bridge existed before the page's own scripts ran.
window.bridgeBeforePage = typeof window.larkspan === 'object' &&
    typeof window.larkspan.invoke === 'function' && typeof window.larkspan.listen === 'function';
window.policyViolations = [];
document.addEventListener('securitypolicyviolation', (e) => window.policyViolations.push(e.violatedDirective));
