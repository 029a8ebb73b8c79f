// The interface's folders and what each may import. src/logic/ holds what the
// pages decide without a screen (summary formats, the model catalogue, the
// recording's start sequence, the tour's card placement, the guide's steps and
// downloads, ...): it imports only itself, the services and the bridge, never
// React nor a module of components/, contexts/, hooks/ or app/, so hooks,
// contexts, services and components all build on it and its tests need no
// page. components/ holds what takes part in the screen: a module there that
// neither renders, nor runs React, nor uses such a module (types aside), nor
// only names classes is logic, and belongs in src/logic/.
import { readdirSync, readFileSync } from 'node:fs';
import { dirname, join, relative, resolve, sep } from 'node:path';
import { fileURLToPath } from 'node:url';
import ts from 'typescript';
import { describe, expect, it } from 'vitest';

const SRC = resolve(dirname(fileURLToPath(import.meta.url)), '../../src');

/** The packages that draw the screen or hook into React. */
const UI_PACKAGES = [
  'react',
  'react-dom',
  'react-router-dom',
  'radix-ui',
  'sonner',
  'lucide-react',
  'cmdk',
  'motion',
  'react-markdown',
  'remark-gfm',
  '@tanstack/react-virtual',
];

/** What src/logic/ may import besides itself: the typed commands and the bridge's helpers. */
const LOGIC_MAY_IMPORT = ['logic/', 'services/', 'bridge.ts'];

interface Module {
  /** The path below src/, with "/" between folders. */
  path: string;
  source: ts.SourceFile;
  /** Each import's target: a path below src/ for a module of the interface, else the package's name. */
  imports: Import[];
}

interface Import {
  specifier: string;
  target: string;
  local: boolean;
  /** Types only, gone from the running page. */
  typeOnly: boolean;
}

function sourceFiles(dir: string): string[] {
  return readdirSync(dir, { withFileTypes: true }).flatMap((entry) => {
    const path = join(dir, entry.name);
    if (entry.isDirectory()) return sourceFiles(path);
    return /\.tsx?$/.test(entry.name) && !entry.name.endsWith('.d.ts') ? [path] : [];
  });
}

const belowSrc = (path: string) => relative(SRC, path).split(sep).join('/');

function resolveLocal(from: string, specifier: string, files: ReadonlySet<string>): string {
  const base = resolve(dirname(from), specifier);
  const found = [base, `${base}.ts`, `${base}.tsx`, join(base, 'index.ts'), join(base, 'index.tsx')].find((candidate) =>
    files.has(candidate),
  );
  return found ? belowSrc(found) : `${belowSrc(base)} (no such module)`;
}

function packageName(specifier: string): string {
  const parts = specifier.split('/');
  return specifier.startsWith('@') ? parts.slice(0, 2).join('/') : parts[0];
}

/** Every module a source names: imports and re-exports, type-only ones and `import()` included. */
function specifiers(source: ts.SourceFile): { specifier: string; typeOnly: boolean }[] {
  const found: { specifier: string; typeOnly: boolean }[] = [];
  const visit = (node: ts.Node) => {
    if (ts.isImportDeclaration(node) && ts.isStringLiteral(node.moduleSpecifier)) {
      const clause = node.importClause;
      const bindings = clause?.namedBindings;
      const typeOnly =
        !!clause &&
        (clause.isTypeOnly ||
          (!clause.name &&
            !!bindings &&
            ts.isNamedImports(bindings) &&
            bindings.elements.length > 0 &&
            bindings.elements.every((element) => element.isTypeOnly)));
      found.push({ specifier: node.moduleSpecifier.text, typeOnly });
    } else if (ts.isExportDeclaration(node) && node.moduleSpecifier && ts.isStringLiteral(node.moduleSpecifier)) {
      found.push({ specifier: node.moduleSpecifier.text, typeOnly: node.isTypeOnly });
    } else if (
      ts.isCallExpression(node) &&
      node.expression.kind === ts.SyntaxKind.ImportKeyword &&
      node.arguments.length > 0 &&
      ts.isStringLiteralLike(node.arguments[0])
    ) {
      found.push({ specifier: node.arguments[0].text, typeOnly: false });
    } else if (
      ts.isImportTypeNode(node) &&
      ts.isLiteralTypeNode(node.argument) &&
      ts.isStringLiteral(node.argument.literal)
    ) {
      found.push({ specifier: node.argument.literal.text, typeOnly: true });
    }
    ts.forEachChild(node, visit);
  };
  visit(source);
  return found;
}

function readModules(): Module[] {
  const paths = sourceFiles(SRC);
  const files = new Set(paths);
  return paths.map((path) => {
    const kind = path.endsWith('.tsx') ? ts.ScriptKind.TSX : ts.ScriptKind.TS;
    const source = ts.createSourceFile(path, readFileSync(path, 'utf8'), ts.ScriptTarget.Latest, true, kind);
    const imports = specifiers(source).map(({ specifier, typeOnly }) => {
      const local = specifier.startsWith('.');
      const target = local ? resolveLocal(path, specifier, files) : packageName(specifier);
      return { specifier, local, target, typeOnly };
    });
    return { path: belowSrc(path), source, imports };
  });
}

function rendersJsx(source: ts.SourceFile): boolean {
  let found = false;
  const visit = (node: ts.Node) => {
    if (found) return;
    if (ts.isJsxElement(node) || ts.isJsxSelfClosingElement(node) || ts.isJsxFragment(node)) found = true;
    else ts.forEachChild(node, visit);
  };
  visit(source);
  return found;
}

const isText = (node: ts.Expression): boolean =>
  ts.isStringLiteral(node) ||
  ts.isNoSubstitutionTemplateLiteral(node) ||
  ts.isTemplateExpression(node) ||
  (ts.isBinaryExpression(node) && node.operatorToken.kind === ts.SyntaxKind.PlusToken && isText(node.left) && isText(node.right));

/** Whether every export is a text constant: the class lists that components share. */
function exportsOnlyText(source: ts.SourceFile): boolean {
  let exports = 0;
  for (const statement of source.statements) {
    if (ts.isExportDeclaration(statement) || ts.isExportAssignment(statement)) return false;
    const exported = ts.canHaveModifiers(statement)
      ? ts.getModifiers(statement)?.some((modifier) => modifier.kind === ts.SyntaxKind.ExportKeyword)
      : false;
    if (!exported) continue;
    if (!ts.isVariableStatement(statement)) return false;
    for (const declaration of statement.declarationList.declarations) {
      if (!declaration.initializer || !isText(declaration.initializer)) return false;
      exports += 1;
    }
  }
  return exports > 0;
}

const modules = readModules();
const under = (folder: string) => modules.filter((module) => module.path.startsWith(folder));

/**
 * The modules of components/ that take part in the screen: they render, run
 * React or a library of the screen, use such a module of components/, or
 * export only class lists.
 */
function presentingComponents(): Set<string> {
  const components = under('components/');
  const presenting = new Set(
    components
      .filter(
        (module) =>
          rendersJsx(module.source) ||
          exportsOnlyText(module.source) ||
          module.imports.some(({ local, target, typeOnly }) => !local && !typeOnly && UI_PACKAGES.includes(target)),
      )
      .map((module) => module.path),
  );
  for (let grown = true; grown; ) {
    grown = false;
    for (const module of components) {
      if (presenting.has(module.path)) continue;
      if (module.imports.some(({ local, target, typeOnly }) => local && !typeOnly && presenting.has(target))) {
        presenting.add(module.path);
        grown = true;
      }
    }
  }
  return presenting;
}

describe('the interface’s folders', () => {
  it('reads the folders it checks', () => {
    expect(under('logic/').length).toBeGreaterThan(0);
    expect(under('components/').length).toBeGreaterThan(0);
  });

  it.each(under('logic/').map((module) => [module.path, module] as const))(
    '%s imports only logic, the services and the bridge, and nothing of React',
    (_path, module) => {
      const refused = module.imports
        .filter(({ local, target }) =>
          local ? !LOGIC_MAY_IMPORT.some((allowed) => target.startsWith(allowed)) : UI_PACKAGES.includes(target),
        )
        .map(({ specifier }) => specifier);
      expect(refused).toEqual([]);
    },
  );

  const presenting = presentingComponents();
  it.each(under('components/').map((module) => [module.path] as const))(
    '%s renders, runs React, uses a component or names classes',
    (path) => {
      expect(presenting.has(path), `${path} is logic without a screen: it belongs in src/logic/`).toBe(true);
    },
  );
});
