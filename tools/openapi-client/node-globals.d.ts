// The little of Node.js the client's command line uses (fetch, Request and crypto come with the DOM library).
declare const process: { argv: string[]; exitCode?: number };
