import { answer } from './sub/helper.mjs';
window.moduleAnswer = answer;
