// Starts `Orrinvex lsp` for Orrinvex documents and connects it to the editor.
'use strict';

const vscode = require('vscode');
const { LanguageClient } = require('vscode-languageclient/node');

let client;

function activate(context) {
  // A machine-scoped setting: a workspace cannot choose the program run here.
  const command = vscode.workspace.getConfiguration('orrinvex').get('server.path') || 'Orrinvex';
  const server = { command, args: ['lsp'] };
  client = new LanguageClient(
    'orrinvex',
    'Orrinvex language server',
    { run: server, debug: server },
    { documentSelector: [{ language: 'orrinvex' }] },
  );
  context.subscriptions.push(client);
  return client.start();
}

function deactivate() {
  return client ? client.stop() : undefined;
}

module.exports = { activate, deactivate };
